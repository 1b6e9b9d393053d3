// Cache: the local block cache store. Keeps, per file read through the cached
// read, the server's identifier of the file and its blocks exactly as the
// server sent them (encrypted). Nothing here is ever decrypted.
//
// The store is private to the user (0600, its -wal and -shm files too), holds
// at most a given number of bytes (least recently read files go first) and
// heals itself: a file that is damaged, or not a store of this layout, is
// moved aside to "<path>.damaged" and the store made anew.
//
// The cached read does not write the store itself: it queues its writes
// (QueueCachedFileBlocks), and the store's own thread applies them in order,
// many in one transaction. The queue is bounded in bytes; a write that does
// not fit waits for the store's thread to catch up, so that everything read
// reaches the store and a re-read after a remount sends digests for all of
// it. Drain waits for the queue; the destructor drains it too, so a clean
// end keeps everything that was read.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovelcli/cache_stats.h"
#include "tovelcli/remote.h"
#include "tovellib/error.h"
#include "tovellib/proto/packet.pb.h"
#include "tovellib/sqlite.h"

namespace tovelcli {

// A cached block: the SHA-256 digest of its stored bytes, and the bytes.
struct CachedBlock {
  std::string hash;
  std::string data;
};

// The store's view of one block range.
struct CachedRange {
  std::string fuuid;                                // empty when the file is not cached
  google::protobuf::RepeatedPtrField<proto::CachedFileBlockHash> offsets;  // ascending block index
  std::map<uint64_t, CachedBlock> blocks;           // the same blocks by index
};

// Files whose atime is older than this are removed when a store is opened.
inline constexpr std::chrono::hours kCacheMaxAge{720};

inline constexpr uint64_t kNoCacheLimit = std::numeric_limits<uint64_t>::max();

// The bytes of block data that queued writes may hold before further ones
// wait.
inline constexpr size_t kCacheQueueLimit = size_t(32) << 20;

// The atime text: local time, "2022-11-23 16:25:07.5+08:00" (fraction trimmed,
// left out when zero).
std::string FormatAtime(std::chrono::system_clock::time_point t);

class Cache {
 public:
  // Opens (creating if missing) the store at path, makes sure of the layout,
  // removes files unused for 30 days and evicts down to limit bytes (the
  // pages its tables and index use). A damaged or foreign file is moved aside
  // and the store made anew, with one log line. Logs the error and exits 1
  // when even that fails.
  // stats (made here when null) receives the store's size and the counts of
  // the cached reads.
  static std::unique_ptr<Cache> Init(const std::string& path, uint64_t limit = kNoCacheLimit,
                                     std::shared_ptr<CacheStats> stats = nullptr);
  // The same, returning the error.
  static Result<std::unique_ptr<Cache>> Open(const std::string& path, uint64_t limit = kNoCacheLimit,
                                             std::shared_ptr<CacheStats> stats = nullptr,
                                             size_t queueLimit = kCacheQueueLimit);
  // Applies every queued write, then closes.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The cached blocks of [offset, offset+count); refreshes the file's atime.
  // Reports no error: a failure gives what was read so far (see cache.cc).
  CachedRange ReadCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count);
  // The same, but while the store's thread is behind (its queue holds more
  // than a batch: a stream of new blocks is being read) it finds nothing at
  // once instead of waiting for the store: the reader then asks the server
  // for every block, which it would most likely have had to anyway. With a
  // short queue it waits for the store, which then costs at most one batch's
  // transaction, so that a re-read of stored blocks keeps being answered by
  // digest while a few missing ranges are written.
  CachedRange ReadCachedFileBlocksUnlessBusy(uint64_t inode, uint64_t offset, uint64_t count);
  // Records fuuid for the file and stores blocks (encrypted) as its blocks of
  // the range; sameFile keeps the file's blocks outside the range. Then evicts
  // the least recently read files while the store exceeds its limit. A
  // failure changes nothing and is not reported.
  void WriteCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                             const std::vector<FileBlock>& blocks, bool sameFile);
  // The same write, queued: applied later by the store's thread, in the
  // order queued. Whether the file is the same one (which keeps its blocks
  // outside the range) is decided then, against the fuuid the store holds at
  // that time, so that writes queued one after another for one file all keep
  // each other's blocks. Waits while the queue is full; returns false when
  // the write was dropped because the store is closing.
  bool QueueCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count, std::string fuuid,
                             std::vector<FileBlock> blocks);
  // Returns once every write queued before the call is applied (or failed).
  void Drain();
  // The bytes of the database's pages in use (free pages not counted).
  uint64_t UsedBytes();
  CacheStats& Stats() { return *stats_; }

 private:
  // One queued write.
  struct Pending {
    uint64_t inode, offset, count;
    std::string fuuid;
    std::vector<FileBlock> blocks;
    size_t bytes;  // block bytes held, counted against the queue's limit
  };

  Cache(std::string path, uint64_t limit, std::shared_ptr<CacheStats> stats, size_t queueLimit)
      : path_(std::move(path)), limit_(limit), stats_(std::move(stats)), queueLimit_(queueLimit) {}
  Result<void> open();       // db_ at path_, set up; damaged_ tells a damaged file
  Result<void> checkLayout();
  Result<void> setup();
  CachedRange read(uint64_t inode, uint64_t offset, uint64_t count);
  Result<void> evict();      // inside a transaction
  Result<uint64_t> usedBytes();
  Result<void> write(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                     const std::vector<FileBlock>& blocks, bool sameFile);
  // The statements of one range's write, inside the caller's transaction.
  Result<void> writeRange(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                          const std::vector<FileBlock>& blocks, bool sameFile);
  // The fuuid the store holds for inode; empty when it holds none.
  Result<std::string> storedFuuid(int64_t inode);
  // Applies queued writes in one transaction, each under a savepoint of its
  // own so that one failing write leaves the others in.
  void applyBatch(std::vector<Pending>& batch);
  Result<void> applyBatchTx(std::vector<Pending>& batch);
  void writerLoop();  // body of the store's thread
  void measure();     // stats_'s store size, under mu_
  // Moves the damaged file aside and opens the store anew; without a store
  // (that failing too) reads find nothing and writes keep nothing.
  void rebuild(const std::string& why);
  void moveAside(const std::string& why);  // with the one log line
  // Notes a failure that shows the file damaged (SQLite's corrupt or
  // not-a-database); passes r through.
  template <class T>
  T seen(T r);

  const std::string path_;
  const uint64_t limit_;
  const std::shared_ptr<CacheStats> stats_;
  const size_t queueLimit_;
  // One handle; each operation is one transaction under mu_, so transactions
  // of different threads never interleave on it.
  std::mutex mu_;
  std::unique_ptr<tovel::sqlite::Db> db_;
  bool damaged_ = false;  // a failure showed the file damaged or foreign
  std::string damage_;    // what showed it

  // The write queue. Lock order: queueMu_ is never held while mu_ is taken
  // (the store's thread takes a batch, lets go of queueMu_, then applies it
  // under mu_).
  std::mutex queueMu_;
  std::condition_variable queued_;   // the store's thread waits for writes
  std::condition_variable applied_;  // Drain waits for the queue to empty
  std::deque<Pending> queue_;
  size_t queuedBytes_ = 0;           // queued and being applied
  uint64_t queuedCount_ = 0;         // writes ever queued
  uint64_t appliedCount_ = 0;        // writes ever applied (or failed)
  bool stopping_ = false;
  std::atomic<size_t> backlog_{0};    // queuedBytes_, read without queueMu_
  std::thread writer_;               // started with the first queued write
};

}  // namespace tovelcli
