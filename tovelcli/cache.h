// Cache: the local block cache store. Keeps, per file read through the cached
// read, the server's identifier of the file and its blocks exactly as the
// server sent them (encrypted). Nothing here is ever decrypted.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <chrono>
#include <cstdint>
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

// The atime text: local time, "2022-11-23 16:25:07.5+08:00" (fraction trimmed,
// left out when zero).
std::string FormatAtime(std::chrono::system_clock::time_point t);

class Cache {
 public:
  // Opens (creating if missing) the store at path, makes sure of the layout and
  // removes files unused for 30 days. Logs the error and exits 1 on failure.
  static std::unique_ptr<Cache> Init(const std::string& path);
  // The same, returning the error (for tests).
  static Result<std::unique_ptr<Cache>> Open(const std::string& path);

  // The cached blocks of [offset, offset+count); refreshes the file's atime.
  // Reports no error: a failure gives what was read so far (see cache.cc).
  CachedRange ReadCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count);
  // Records fuuid for the file and stores blocks (encrypted) as its blocks of
  // the range; sameFile keeps the file's blocks outside the range. A failure
  // changes nothing and is not reported.
  void WriteCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                             const std::vector<FileBlock>& blocks, bool sameFile);

 private:
  explicit Cache(std::unique_ptr<tovel::sqlite::Db> db) : db_(std::move(db)) {}
  Result<void> setup();
  Result<void> write(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                     const std::vector<FileBlock>& blocks, bool sameFile);

  // One handle; each operation is one transaction under mu_, so transactions
  // of different threads never interleave on it.
  std::mutex mu_;
  std::unique_ptr<tovel::sqlite::Db> db_;
};

}  // namespace tovelcli
