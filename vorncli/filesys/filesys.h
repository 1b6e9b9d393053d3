// FileSys: the object the FUSE host calls for every request under the mount
// point. Platform-neutral: only fuse_binding.cc includes <fuse.h> and turns
// the host's C callbacks into these calls.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovelcli/remote.h"
#include "vorncli/filesys/lru.h"

namespace vorncli::filesys {

using tovel::Result;
using tovelcli::FileBlock;
using tovelcli::RemoteOps;

constexpr uint64_t kBlockSize = 4096;

// A block's plain bytes, shared without copying between the buffers and readers.
using Block = std::shared_ptr<const std::string>;

// The shared block of 4096 zero bytes that stands for a block the server does not hold.
const Block& HOLE();

// The record of one open regular file.
struct file_t {
  file_t();

  int64_t opencnt = 0;
  LruCache<uint64_t, Block> rdBuf;                 // read cache, 512 blocks
  std::unordered_map<uint64_t, Block> wrBuf;       // write-back buffer
  std::chrono::steady_clock::time_point wrBufDeadline;
  uint64_t numBlks = 0;
  uint64_t size = 0;
  std::mutex mu;  // the file lock: serialises all work on the record's contents

  size_t wrBufLen() const;
  bool wrBufDead() const;
  std::vector<FileBlock> wrBufPop() const;
  void wrBufClear();
};

using FilePtr = std::shared_ptr<file_t>;

// Directory filler: name, attributes (may be null), offset; false when the host's buffer is full.
using DirFiller = std::function<bool(const std::string& name, const struct stat* st, int64_t offset)>;
// Extended-attribute name filler: false when the host's buffer is full.
using NameFiller = std::function<bool(const std::string& name)>;
// Who made the current host request (the FUSE request context).
using RequestOwner = std::function<std::pair<uid_t, gid_t>()>;

class FileSys {
 public:
  // Setup: borrows the connection's remote client; starts with an empty table.
  explicit FileSys(RemoteOps& ftp);
  void SetRequestOwner(RequestOwner owner) { owner_ = std::move(owner); }

  // ---- namespace and metadata ----
  int Getattr(const std::string& path, struct stat* st, uint64_t fh);
  int Statfs(const std::string& path, struct statvfs* st);
  int Mknod(const std::string& path, uint32_t mode, uint64_t dev);
  int Mkdir(const std::string& path, uint32_t mode);
  int Unlink(const std::string& path);
  int Rmdir(const std::string& path);
  int Rename(const std::string& oldpath, const std::string& newpath);
  int Chmod(const std::string& path, uint32_t mode);
  int Chown(const std::string& path, uint32_t uid, uint32_t gid);
  // times: null for "now", else access then modification time as the host gave them.
  int Utimens(const std::string& path, const struct timespec* times);
  int Access(const std::string& path, uint32_t mask);
  std::pair<int, uint64_t> Opendir(const std::string& path);
  int Readdir(const std::string& path, const DirFiller& fill, int64_t offset, uint64_t fh);
  int Releasedir(const std::string& path, uint64_t fh);
  // flags are the host's own (XATTR_CREATE / XATTR_REPLACE of the platform).
  int Setxattr(const std::string& path, const std::string& name, const std::string& value, int flags);
  std::pair<int, std::string> Getxattr(const std::string& path, const std::string& name);
  int Removexattr(const std::string& path, const std::string& name);
  int Listxattr(const std::string& path, const NameFiller& fill);
  int Chflags(const std::string& path, uint32_t flags);
  int Setcrtime(const std::string& path, struct timespec time);
  int Setchgtime(const std::string& path, struct timespec time);

  // ---- file contents ----
  std::pair<int, uint64_t> Open(const std::string& path, int flags);
  int Read(const std::string& path, std::span<char> buf, int64_t ofst, uint64_t fh);
  int Write(const std::string& path, std::span<const char> buf, int64_t ofst, uint64_t fh);
  int Flush(const std::string& path, uint64_t fh);
  int Release(const std::string& path, uint64_t fh);
  int Truncate(const std::string& path, int64_t size, uint64_t fh);

  // ---- open-file table (used by the operations above; public for tests) ----
  FilePtr openFile(uint64_t inode);
  void closeFile(uint64_t inode);
  std::pair<FilePtr, bool> getFile(uint64_t inode);
  // Takes the record's file lock; the returned guard unlocks on every way out.
  static std::unique_lock<std::mutex> sync(file_t& f) { return std::unique_lock(f.mu); }

 private:
  // Remote helpers with the result mapping applied.
  int newNode(const std::string& path, uint32_t mode);
  int removeNode(const std::string& path, bool dir);
  std::pair<int, uint64_t> openNode(const std::string& path, bool dir);
  std::pair<int, std::optional<proto::Stat>> getStat(const std::string& path, uint64_t inode);
  int release(uint64_t inode, bool dir);
  void makeStat(const proto::Stat& s, struct stat* st) const;

  // Block buffers of an open file; run only under the record's file lock.
  Result<std::vector<Block>> readFileBlocks(file_t& f, const std::string& path, uint64_t inode, uint64_t blkofst,
                                            uint64_t endblkofst, bool readonly);
  Result<void> writeFileBlocks(file_t& f, const std::string& path, uint64_t inode, bool force,
                               std::vector<FileBlock> blocks);

  RemoteOps& ftp_;
  std::unordered_map<uint64_t, FilePtr> openmap_;
  std::shared_mutex openmapMu_;  // the table lock
  RequestOwner owner_;
};

// Maps a reply's result code to a positive errno; a code outside the table ends the process.
int toFuseErrCode(int32_t code);
// The answer to the host for a remote call: -EIO on failure, else -toFuseErrCode(code).
template <class T>
int mapped(const Result<T>& r, int32_t code) {
  return r ? -toFuseErrCode(code) : -EIO;
}

}  // namespace vorncli::filesys
