// Write-behind: the pushes of written blocks that are under way, per file and
// for all open files together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "vorncli/filesys/block.h"

namespace vorncli::filesys {

// The bytes of pushes in flight for all open files together. A writer whose
// push does not fit waits for earlier pushes to be answered; a push larger
// than the whole limit still goes out when nothing else is in flight.
class PushBudget {
 public:
  explicit PushBudget(size_t limitBytes) : limit_(limitBytes) {}
  void Acquire(size_t bytes);
  void Release(size_t bytes);
  size_t InFlight() const;
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t inFlight_ = 0;
};

// The pushes of one open file that are under way; kept under the file lock.
struct PushState {
  // Block index -> the bytes of its latest push not yet answered, and that
  // push's number: a read finds them here, and a failed push puts back only
  // the blocks no later push or write has replaced.
  struct Sent {
    Block data;
    uint64_t push = 0;
  };
  std::unordered_map<uint64_t, Sent> blocks;
  uint64_t nextPush = 1;
  uint32_t count = 0;  // pushes in flight
  size_t bytes = 0;    // their plain bytes
};

}  // namespace vorncli::filesys
