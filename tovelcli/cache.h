// Cache: the local block cache store. Keeps, per file read through the cached
// read, the server's identifier of the file and its blocks exactly as the
// server sent them (encrypted). Nothing here is ever decrypted.
//
// The store is private to the user (0600, its -wal and -shm files too), holds
// at most a given number of bytes (least recently read files go first) and
// heals itself: a file that is damaged, or not a store of this layout, is
// moved aside to "<path>.damaged" and the store made anew.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  static std::unique_ptr<Cache> Init(const std::string& path, uint64_t limit = kNoCacheLimit);
  // The same, returning the error.
  static Result<std::unique_ptr<Cache>> Open(const std::string& path, uint64_t limit = kNoCacheLimit);

  // The cached blocks of [offset, offset+count); refreshes the file's atime.
  // Reports no error: a failure gives what was read so far (see cache.cc).
  CachedRange ReadCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count);
  // Records fuuid for the file and stores blocks (encrypted) as its blocks of
  // the range; sameFile keeps the file's blocks outside the range. Then evicts
  // the least recently read files while the store exceeds its limit. A
  // failure changes nothing and is not reported.
  void WriteCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                             const std::vector<FileBlock>& blocks, bool sameFile);
  // The bytes of the database's pages in use (free pages not counted).
  uint64_t UsedBytes();

 private:
  Cache(std::string path, uint64_t limit) : path_(std::move(path)), limit_(limit) {}
  Result<void> open();       // db_ at path_, set up; damaged_ tells a damaged file
  Result<void> checkLayout();
  Result<void> setup();
  CachedRange read(uint64_t inode, uint64_t offset, uint64_t count);
  Result<void> evict();      // inside a transaction
  Result<uint64_t> usedBytes();
  Result<void> write(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                     const std::vector<FileBlock>& blocks, bool sameFile);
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
  // One handle; each operation is one transaction under mu_, so transactions
  // of different threads never interleave on it.
  std::mutex mu_;
  std::unique_ptr<tovel::sqlite::Db> db_;
  bool damaged_ = false;  // a failure showed the file damaged or foreign
  std::string damage_;    // what showed it
};

}  // namespace tovelcli
