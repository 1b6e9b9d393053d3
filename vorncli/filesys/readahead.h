// The read-ahead of one open file: how many blocks a read miss fetches.
//
// A read that does not continue the file's stream (the first read, or one
// after a seek) fetches only its own blocks, so a random 4 KiB read moves one
// block. A read that starts where the previous read ended, or inside the
// window fetched last, continues the stream: its miss fetches twice what the
// previous miss fetched (at least kFirstWindow blocks) up to kMaxWindow
// blocks, and never fewer than the read's own remaining blocks. Not
// thread-safe: used only under the file lock.
#pragma once

#include <cstdint>

namespace vorncli::filesys {

class ReadAhead {
 public:
  static constexpr uint64_t kFirstWindow = 8;
  // 1 MiB of block bytes per request: as much as the host asks in one read,
  // and enough to keep a loopback connection busy between two reads.
  static constexpr uint64_t kMaxWindow = 256;

  // A read of the blocks [first, last] begins.
  void Begin(uint64_t first, uint64_t last);
  // The number of blocks to fetch from miss, a block of the current read that
  // no buffer holds; room is the number of blocks from miss to the file's end
  // (0: unknown). Records the fetch as the current window.
  uint64_t Fetch(uint64_t miss, uint64_t room);
  // Forgets the stream: the next read starts afresh.
  void Reset() { *this = ReadAhead(); }

 private:
  bool started_ = false;     // a read came before
  bool sequential_ = false;  // the current read continues the stream
  uint64_t last_ = 0;        // the current read's last block
  uint64_t next_ = 0;        // the block after the previous read
  uint64_t winStart_ = 0;    // the window fetched last: [winStart_, winEnd_)
  uint64_t winEnd_ = 0;
  uint64_t lastCount_ = 0;   // the blocks the previous miss asked for
};

}  // namespace vorncli::filesys
