// Read-ahead in the background: the fetches of one open file that run ahead
// of its sequential reader, and the walk that enters a fetched window into the
// read cache (shared with the fetch a read miss makes itself).
//
// A fetch goes out on a worker thread without the file lock and comes back
// under it. What it brings enters the read cache only when nothing newer
// exists: a block written here after the fetch went out (a write or a
// truncation marks the fetch stale), or a block still pending or in flight for
// writing when the answer arrives, keeps the written version. A reader that
// needs a block a live fetch is bringing waits for it (file_t::settled)
// instead of asking for it again; a fetch that failed or turned stale is
// dropped, and the reader then fetches the block itself.
#pragma once

#include <cstdint>
#include <vector>

#include "tovelcli/remote.h"

namespace vorncli::filesys {

struct file_t;

// The background fetches of one file under way; kept under the file lock.
class Fetches {
 public:
  // A fetch of [first, first + count) goes out; the answer must quote the id.
  uint64_t Start(uint64_t first, uint64_t count);
  // The fetch id ended; true when what it brought may enter the read cache
  // (it was not marked stale meanwhile).
  bool Finish(uint64_t id);
  // Blocks [first, last] changed here: what fetches under way bring of them
  // is older than what this client holds, so those fetches count for nothing.
  void Changed(uint64_t first, uint64_t last);
  // A live fetch is bringing block k.
  bool Brings(uint64_t k) const;
  // Fetches under way, stale ones included.
  size_t Count() const { return windows_.size(); }

 private:
  struct Window {
    uint64_t id;
    uint64_t first;
    uint64_t end;  // one past the last block
    bool stale;
  };
  std::vector<Window> windows_;  // a few: the windows of one stream
  uint64_t nextId_ = 1;
};

// Block k of f has a newer version than the server's: pending in the
// write-back buffer, or pushed and not yet answered.
bool writtenHere(const file_t& f, uint64_t k);

// Block k of f is at hand without a fetch: written here or in the read cache.
bool heldHere(const file_t& f, uint64_t k);

// The read of [first, last] must wait: a block it needs is not at hand and a
// live fetch is bringing it.
bool awaitsFetch(const file_t& f, uint64_t first, uint64_t last);

// Enters a fetched window [first, first + count) into f's read cache: the
// returned blocks (ascending) by position, a HOLE for every index inside the
// file that the server does not hold, nothing past the file's end, and
// nothing over a block written here. Blocks already cached keep their value.
void enterWindow(file_t& f, uint64_t first, uint64_t count, std::vector<tovelcli::FileBlock>& got);

}  // namespace vorncli::filesys
