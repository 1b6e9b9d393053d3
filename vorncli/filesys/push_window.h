// Write-behind: the pushes of written blocks that are under way, per file and
// for all open files together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "vorncli/filesys/block.h"

namespace vorncli::filesys {

// The bytes of pushes in flight for all open files together. A writer waits
// for room before it starts more work; a push that starts is always counted,
// so the bound may be passed by the pushes of writers that found room at
// the same moment, never by more.
class PushBudget {
 public:
  explicit PushBudget(size_t limitBytes) : limit_(limitBytes) {}
  // Returns once less than the limit is in flight.
  void WaitForRoom();
  void Add(size_t bytes);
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
  // Block index -> the bytes of the push under way, and that push's number:
  // a read finds them here, and a failed push puts back only the blocks no
  // later write has replaced.
  struct Sent {
    Block data;
    uint64_t push = 0;
  };
  std::unordered_map<uint64_t, Sent> blocks;
  uint64_t nextPush = 1;
  uint32_t count = 0;     // pushes in flight (two at most, no block in both)
  uint64_t failures = 0;  // pushes that failed, ever: a drain stops at a new one
  size_t bytes = 0;    // their plain bytes
};

}  // namespace vorncli::filesys
