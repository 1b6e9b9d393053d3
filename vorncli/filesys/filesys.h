// FileSys: the object the FUSE host calls for every request under the mount
// point. Platform-neutral: only fuse_binding.cc includes <fuse.h> and turns
// the host's C callbacks into these calls.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tovelcli/remote.h"
#include "vorncli/filesys/block.h"
#include "vorncli/filesys/file.h"
#include "vorncli/filesys/idle_pusher.h"
#include "vorncli/filesys/lru.h"
#include "vorncli/filesys/prefetch.h"
#include "vorncli/filesys/read_budget.h"
#include "vorncli/filesys/push_window.h"
#include "vorncli/filesys/readahead.h"
#include "vorncli/filesys/workers.h"

namespace vorncli::filesys {

using tovel::Result;
using tovelcli::FileBlock;
using tovelcli::RemoteOps;

// An open directory: the listing of its last read from the start, kept until
// the next such read so that positions in it stay valid.
struct dir_t {
  uint64_t inode = 0;
  std::mutex mu;  // guards the listing below
  bool loaded = false;
  std::optional<proto::Stat> self;    // the directory's own attributes, when the server sent them
  std::optional<proto::Stat> parent;  // its parent's, when at hand
  std::vector<proto::Node> nodes;
};

// Directory filler: name, attributes (may be null), the position of the next
// entry; false when the host's buffer is full.
using DirFiller = std::function<bool(const std::string& name, const struct stat* st, int64_t offset)>;
// Extended-attribute name filler: false when the host's buffer is full.
using NameFiller = std::function<bool(const std::string& name)>;
// Who made the current host request (the FUSE request context).
using RequestOwner = std::function<std::pair<uid_t, gid_t>()>;

struct FileSysOptions {
  Clock clock;  // empty: std::chrono::steady_clock
  // How often the idle pusher looks for overdue write-back buffers; zero runs
  // no idle pusher (tests that drive pushIdle themselves).
  std::chrono::milliseconds idleCheck{200};
  // The blocks the read caches of all open files may hold together.
  size_t readCacheBlocks = ReadBudget::kDefaultBlocks;
  // Write-behind: the bytes of pushes one file may have in flight, and all
  // open files together (beyond either, writers wait).
  size_t pushWindowBytes = size_t{8} << 20;
  size_t pushTotalBytes = size_t{64} << 20;
  // Threads that run pushes and read-ahead fetches in the background.
  size_t workerThreads = 16;
  // The windows a sequential reader keeps on their way ahead of it (0: no
  // fetch in the background). Read-ahead fetches of all files together take
  // at most half the worker threads.
  size_t readAheadWindows = ReadAhead::kWindowsAhead;
};

// One open regular file as the status command shows it.
struct OpenFileStatus {
  uint64_t inode = 0;
  std::string path;            // as opened
  uint64_t pendingBytes = 0;   // written, not yet pushed
  uint64_t inFlightBytes = 0;  // pushed, not yet answered
  uint32_t pushesInFlight = 0;
  int latchedErr = 0;          // errno of a failed push not yet reported, 0 when none
};

// A file whose written blocks never reached the server (the end of the program).
struct UnpushedFile {
  uint64_t inode = 0;
  std::string path;    // as last opened; empty when not known
  size_t blocks = 0;   // written blocks the server does not hold
  int err = 0;         // errno of the last failed push, 0 when none failed
};

// Lock rules: the table lock (openmapMu_) and a record's file lock (file_t::mu)
// are never held together, and the table lock is never held across a remote
// call. A remote call may wait long (for the next connection), so every path
// that walks several records snapshots the table first and then takes each
// record's lock on its own. A directory handle's lock (dir_t::mu) is held
// while its listing is fetched: one handle is read by one reader at a time,
// so it holds up nobody else, and it is never held with another lock. The
// read budget's lock is taken under a file lock, and under it other records'
// file locks are only tried, never waited for (see read_budget.h). Background
// pushes and fetches run on the workers without any lock and take the file
// lock only to enter their answers; a call that waits for them waits on the
// record's `settled` with the file lock released meanwhile. The push budget's
// lock is taken under a file lock (to count a push) or alone (to wait for
// room), never the other way round. The lock of the push counters (endedMu_)
// is taken alone, after a push has left the file lock.
class FileSys {
 public:
  // Setup: borrows the connection's remote client; starts with an empty table
  // and, unless options say otherwise, the idle pusher.
  explicit FileSys(RemoteOps& ftp, FileSysOptions options = {});
  ~FileSys();
  FileSys(const FileSys&) = delete;
  FileSys& operator=(const FileSys&) = delete;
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
  // The handle of an open directory (not its inode).
  std::pair<int, uint64_t> Opendir(const std::string& path);
  // Fills the entries from position offset on (0: reads the listing afresh).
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
  // A new regular file, opened: one request to the server when the answer
  // carries the new node's attributes.
  std::pair<int, uint64_t> Create(const std::string& path, uint32_t mode, int flags);
  int Read(const std::string& path, std::span<char> buf, int64_t ofst, uint64_t fh);
  int Write(const std::string& path, std::span<const char> buf, int64_t ofst, uint64_t fh);
  int Flush(const std::string& path, uint64_t fh);
  // fsync and fdatasync (datasync): pushes the pending blocks and has the
  // server make the file durable; 0 only when both succeeded.
  int Fsync(const std::string& path, bool datasync, uint64_t fh);
  int Release(const std::string& path, uint64_t fh);
  int Truncate(const std::string& path, int64_t size, uint64_t fh);

  // ---- symbolic links ----
  int Symlink(const std::string& target, const std::string& linkpath);
  // The link's target into buf, cut to fit and always ended by a NUL.
  int Readlink(const std::string& path, std::span<char> buf);

  // ---- status ----
  // Every open regular file with what it still has to push.
  std::vector<OpenFileStatus> OpenFiles();

  // ---- the end of the program (see Flow::finish for the order) ----
  // From now on the last release of a file keeps what it cannot push in the
  // table of leaving records, for PushAll and TakeUnpushed, instead of
  // dropping it. Safe from any thread.
  void HoldUnsent() { holdUnsent_.store(true); }
  // The final push: pushes every written block of every record (open, or
  // released with pushes still under way or blocks kept) and waits for the
  // answers. A push that fails for want of a server (EIO) is tried again
  // every half second; one refused for quota or a full disk is not. Gives up
  // once no push has been stored for `patience`, or when stop() says so
  // (checked at least every 100 ms). True when every written block has been
  // stored.
  bool PushAll(std::chrono::milliseconds patience, const std::function<bool()>& stop = {});
  // After PushAll and once the remote calls fail at once (the link is
  // closed): waits up to `wait` for pushes still under way, then logs every
  // record that still holds written blocks the server does not have (inode,
  // path when known, block count), drops those blocks and returns the records.
  std::vector<UnpushedFile> TakeUnpushed(std::chrono::milliseconds wait);

  // ---- open-file table (used by the operations above; public for tests) ----
  FilePtr openFile(uint64_t inode);
  // Takes one opening off the record; returns the record when that was its last
  // opening and it left the table, else null.
  FilePtr closeFile(uint64_t inode);
  std::pair<FilePtr, bool> getFile(uint64_t inode);
  // Takes the record's file lock; the returned guard unlocks on every way out.
  static std::unique_lock<std::mutex> sync(file_t& f) { return std::unique_lock(f.mu); }
  // The blocks the read caches of all open files hold together.
  size_t ReadCacheHeld() const { return readBudget_.Held(); }

  // One round of the idle pusher: pushes every open file whose pending blocks
  // are overdue at now. A record whose lock is busy is skipped: the operation
  // holding it pushes when it needs to. A failure is latched on the record and
  // the next idle push of that file waits another push delay.
  void pushIdle(TimePoint now);

 private:
  // The scope of the operations' trace names (VTRACE adds the function).
  static constexpr std::string_view kTraceScope = "vorncli/filesys.(*FileSys)";

  // Remote helpers with the result mapping applied.
  std::pair<int, std::optional<proto::Stat>> newNode(const std::string& path, uint32_t mode);
  // Takes a new opening of inode into the table and learns the file's size
  // (from known, else from the server); the opening is handed back on failure.
  int attachOpening(const std::string& path, uint64_t inode, std::optional<proto::Stat> known);
  int removeNode(const std::string& path, bool dir);
  std::pair<int, uint64_t> openNode(const std::string& path, bool dir);
  std::pair<int, std::optional<proto::Stat>> getStat(const std::string& path, uint64_t inode);
  int release(uint64_t inode, bool dir);
  // The last release: the record leaves the table for the leaving records.
  FilePtr leaveTable(uint64_t inode);
  // closeFile's work, with openmapMu_ held by the caller.
  FilePtr takeOpeningLocked(uint64_t inode);
  // Waits for the pushes of a record that left the table, then drops what it
  // could not push with one log line (unless HoldUnsent was called: then it
  // stays among the leaving records) and takes it off them.
  void dropUnsent(const FilePtr& f, uint64_t inode);
  // Every open record and every leaving one, taken under the table lock.
  std::vector<std::pair<uint64_t, FilePtr>> allRecords();
  // Flush and Fsync: the forced push, then (durable) the server's Flush.
  int pushAndSync(const std::string& path, uint64_t fh, bool durable);
  TimePoint clockNow() const { return clock_(); }
  void makeStat(const proto::Stat& s, struct stat* st) const;

  // Block buffers of an open file; run only under the record's file lock.
  Result<std::vector<Block>> readFileBlocks(file_t& f, const std::string& path, uint64_t inode, uint64_t blkofst,
                                            uint64_t endblkofst, bool readonly);
  // After a read of a sequential stream: sends the windows ahead of the reader
  // that are due, each on a worker.
  void fetchAhead(const FilePtr& f, uint64_t inode);
  // The blocks a write of bytes at from makes, each with its final bytes:
  // pieces of partial blocks are laid over the blocks' old bytes (read first),
  // and a partial last block the write starts beyond is filled with zeros.
  Result<std::vector<FileBlock>> writtenBlocks(file_t& f, const std::string& path, uint64_t inode, uint64_t from,
                                               std::span<const char> bytes);
  // Starts a push of the pending blocks when forced or when they are many or
  // overdue, then takes blocks into the write-back buffer.
  void writeFileBlocks(file_t& f, uint64_t inode, bool force, std::vector<FileBlock> blocks);
  // Write-behind, under the record's file lock (lock holds it; waiting
  // releases it). startPush sends the pending blocks (the lowest 512) in the
  // background unless the file's push is still under way; its answer starts
  // the next one. waitForRoom waits until the file
  // and all files together have room for another push. drainPushes pushes
  // everything pending and waits for every push to be answered; it stops
  // early when a push failed and nothing is in flight (the error is latched).
  void startPush(file_t& f, uint64_t inode);
  void waitForRoom(file_t& f, std::unique_lock<std::mutex>& lock);
  void drainPushes(file_t& f, std::unique_lock<std::mutex>& lock, uint64_t inode);
  void waitForPushes(file_t& f, std::unique_lock<std::mutex>& lock);

  RemoteOps& ftp_;
  ReadBudget readBudget_;  // before the records, which count into it
  std::unordered_map<uint64_t, FilePtr> openmap_;
  std::shared_mutex openmapMu_;  // the table lock
  // Records that left the table at their last release while their pushes
  // were under way, or kept what they could not push (HoldUnsent); under the
  // table lock.
  std::vector<std::pair<uint64_t, FilePtr>> leaving_;
  std::atomic<bool> holdUnsent_{false};
  // Pushes that have ended, and those that were stored: the final push waits
  // on them (endedMu_ is never held with another lock).
  std::mutex endedMu_;
  std::condition_variable pushEnded_;
  uint64_t pushesEnded_ = 0;
  uint64_t pushesStored_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<dir_t>> dirmap_;  // open directories by handle
  std::mutex dirmapMu_;          // guards dirmap_ and nextDirHandle_; never held with another lock
  uint64_t nextDirHandle_ = 1;
  RequestOwner owner_;
  Clock clock_;
  PushBudget pushBudget_;
  size_t pushWindowBytes_;
  size_t aheadWindows_;                   // see FileSysOptions::readAheadWindows
  size_t aheadSlots_;                     // read-ahead fetches under way at most, all files
  std::atomic<size_t> aheadInFlight_{0};  // read-ahead fetches under way
  Workers workers_;  // after what its jobs use, so that they finish first
  std::unique_ptr<IdlePusher> idle_;  // last: its thread stops before the rest goes
};

// Maps a reply's result code to a positive errno; a code outside the table is EIO (logged).
int toFuseErrCode(int32_t code);
// The errno of a failed remote call: EDQUOT for a refusal over quota, ENOSPC
// for a server whose disk is full, EIO for every other failure.
int errnoOf(const tovel::Error& e);
// The answer to the host for a remote call: -errnoOf on failure, else -toFuseErrCode(code).
template <class T>
int mapped(const Result<T>& r, int32_t code) {
  return r ? -toFuseErrCode(code) : -errnoOf(r.error());
}

}  // namespace vorncli::filesys
