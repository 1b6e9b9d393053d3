// file_t: the record of one open regular file (its buffers, read-ahead and
// pushes under way), shared by FileSys, the Writer and the Reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovelcli/remote.h"
#include "tovellib/time_convert.h"
#include "vorncli/filesys/block.h"
#include "vorncli/filesys/lru.h"
#include "vorncli/filesys/prefetch.h"
#include "vorncli/filesys/push_window.h"
#include "vorncli/filesys/read_budget.h"
#include "vorncli/filesys/readahead.h"

namespace vorncli::filesys {

using tovel::Result;
using tovelcli::FileBlock;

// How long written blocks may wait in a write-back buffer before they are
// pushed: by the next write, or by the idle pusher when no write comes.
constexpr std::chrono::seconds kPushDelay{1};

using TimePoint = std::chrono::steady_clock::time_point;
// The monotonic clock of push deadlines (steady_clock unless a test sets one).
using Clock = std::function<TimePoint()>;

// The shared block of 4096 zero bytes that stands for a block the server does not hold.
const Block& HOLE();

// The record of one open regular file. Always owned by a FilePtr: background
// work on it holds one (shared_from_this) so that it outlives a release.
struct file_t : std::enable_shared_from_this<file_t> {
  // budget: the memory bound shared with the other open files (null: a cache
  // of 512 blocks of its own).
  explicit file_t(TimePoint now = std::chrono::steady_clock::now(), ReadBudget* budget = nullptr);
  ~file_t();
  file_t(const file_t&) = delete;
  file_t& operator=(const file_t&) = delete;

  int64_t opencnt = 0;
  ReadBudget* budget;                              // see the constructor
  LruCache<uint64_t, Block> rdBuf;                 // read cache, within the budget
  ReadAhead readAhead;                             // how much a read miss fetches, what goes ahead
  Fetches fetches;                                 // read-ahead fetches under way
  std::unordered_map<uint64_t, Block> wrBuf;       // write-back buffer
  std::chrono::steady_clock::time_point wrBufDeadline;
  uint64_t numBlks = 0;
  uint64_t size = 0;
  // The modification time the server last reported when the file was opened:
  // a later opening that finds another one, or another size, knows that the
  // read cache may hold bytes of an earlier version (another device changed
  // the file) and empties it.
  tovel::Instant openedMtime{};
  // The errno (EDQUOT, ENOSPC, EIO) of the last push that failed, 0 when none
  // failed since the last successful push. The buffer keeps the refused blocks;
  // the next write, fsync, flush or close of the file retries the push and
  // reports a failure to its caller.
  int pushErr = 0;
  PushState pushes;  // write-behind: the pushes under way
  // The path the file was last opened by (for status output; a rename since
  // is not followed).
  std::string openedPath;
  std::mutex mu;  // the file lock: serialises all work on the record's contents
  // Notified, under the file lock, whenever background work on the record
  // (a push, a fetch) has finished: waiters wait on it with the file lock.
  std::condition_variable settled;

  size_t wrBufLen() const;
  bool wrBufDead(TimePoint now) const;
  bool wrBufDead() const { return wrBufDead(std::chrono::steady_clock::now()); }
  std::vector<FileBlock> wrBufPop() const;
  // The latched push error, once: returns it and clears it.
  int takePushErr() { return std::exchange(pushErr, 0); }
};

using FilePtr = std::shared_ptr<file_t>;

// Records with their inodes, as walked by the paths that visit several files.
using Records = std::vector<std::pair<uint64_t, FilePtr>>;

}  // namespace vorncli::filesys
