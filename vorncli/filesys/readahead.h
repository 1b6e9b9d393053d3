// The read-ahead of one open file: how many blocks a read miss fetches, and
// which windows a sequential stream fetches ahead of its reader.
//
// A read that does not continue the file's stream (the first read, or one
// after a seek) fetches only its own blocks, so a random 4 KiB read moves one
// block. A read continues the stream when it starts where the previous read
// ended, inside the blocks fetched for the stream so far, or a little behind
// the previous read (the host hands over parallel reads in any order). A miss
// of such a read fetches twice what the previous window held (at least
// kFirstWindow blocks) up to kMaxWindow blocks, and never fewer than the
// read's own remaining blocks. After each read of the stream, windows twice
// the previous ones (up to kMaxWindow) are fetched in the background until
// kWindowsAhead such windows' worth of blocks lie ahead of the reader: while
// it takes one, the others are on their way, so a round trip never stalls it.
// A seek stops the scheduling (fetches under way run to their end). Not
// thread-safe: used only under the file lock.
#pragma once

#include <cstdint>
#include <optional>

namespace vorncli::filesys {

class ReadAhead {
 public:
  static constexpr uint64_t kFirstWindow = 8;
  // 1 MiB of block bytes per request: as much as the host asks in one read,
  // and enough to keep a loopback connection busy between two reads.
  static constexpr uint64_t kMaxWindow = 256;
  // Windows a sequential reader keeps ahead by default.
  static constexpr uint64_t kWindowsAhead = 4;

  // A window of blocks [first, first + count).
  struct Span {
    uint64_t first = 0;
    uint64_t count = 0;
    bool operator==(const Span&) const = default;
  };

  // A read of the blocks [first, last] begins.
  void Begin(uint64_t first, uint64_t last);
  // The number of blocks to fetch from miss, a block of the current read that
  // no buffer holds; room is the number of blocks from miss to the file's end
  // (0: unknown). Records the fetch as the current window.
  uint64_t Fetch(uint64_t miss, uint64_t room);
  // After a read: the next window to fetch in the background, or none when the
  // read did not continue the stream or enough lies ahead already. end: the
  // file's block count; windows: how many windows to keep ahead; most: how
  // many blocks past the read may be ahead at once (what the read cache keeps
  // without evicting them unread). Records the window as fetched; call again
  // until it answers none.
  std::optional<Span> Ahead(uint64_t end, uint64_t windows, uint64_t most);
  // The current read continues the stream.
  bool Streaming() const { return streaming_; }
  // Forgets the stream: the next read starts afresh.
  void Reset() { *this = ReadAhead(); }

 private:
  bool started_ = false;     // a read came before
  bool streaming_ = false;   // the current read began as part of the stream
  bool sequential_ = false;  // its next miss continues the stream
  uint64_t last_ = 0;        // the current read's last block
  uint64_t next_ = 0;        // the block after the previous read
  uint64_t winStart_ = 0;    // the window fetched last by a miss: [winStart_, winEnd_)
  uint64_t winEnd_ = 0;
  uint64_t horizon_ = 0;     // the block after every window of the stream (0: none yet)
  uint64_t lastCount_ = 0;   // the blocks the previous window asked for
  uint64_t window_ = 0;      // the current read's windows ahead (0: none yet)
};

}  // namespace vorncli::filesys
