// The memory bound of the read caches of all open files together.
//
// Every open file's read cache counts its blocks into one shared total. After
// a read or a read-ahead fetch has added blocks, Settle brings the total back
// under the limit: the
// reading file gives up its least recently used blocks down to its share (the
// limit divided among the open files), then every other file past its share
// does the same, unless its file lock is busy at that moment (it settles
// itself after its own next read). So block bytes held by read caches stay at
// limit * 4096 bytes (default 128 MiB) at the end of every read, whatever the
// number of open files, except for files busy at that moment and for the
// blocks of reads in progress; a file alone may use the whole limit. Blocks
// of read-ahead fetches under way count once they arrive: at most one
// window per worker thread is in transit.
//
// Lock order: a file lock, then the budget's lock; under the budget's lock
// another file's lock is only tried, never waited for, so no two threads can
// wait on each other.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace vorncli::filesys {

struct file_t;

class ReadBudget {
 public:
  static constexpr size_t kDefaultBlocks = 32768;  // 128 MiB of block bytes

  explicit ReadBudget(size_t limit = kDefaultBlocks) : limit_(limit) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  size_t Limit() const { return limit_; }
  // The blocks all registered read caches hold.
  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  // The counter a read cache keeps current.
  std::atomic<size_t>* Counter() { return &held_; }

  // The blocks one open file may keep when all of them read: the limit
  // divided among the open files (at least 1).
  size_t Share();

  // A record enters and leaves the set of files that share the limit.
  void Join(file_t* f);
  void Leave(file_t* f);

  // Brings the total back under the limit after f's cache grew; the caller
  // holds f's file lock.
  void Settle(file_t& f);

 private:
  size_t shareOf() const { return std::max<size_t>(1, limit_ / std::max<size_t>(1, files_.size())); }  // under mu_

  const size_t limit_;
  std::atomic<size_t> held_{0};
  std::mutex mu_;                // guards files_
  std::vector<file_t*> files_;  // the registered records
};

}  // namespace vorncli::filesys
