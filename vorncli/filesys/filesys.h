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
#include "vorncli/filesys/attr.h"
#include "vorncli/filesys/block.h"
#include "vorncli/filesys/errors.h"
#include "vorncli/filesys/file.h"
#include "vorncli/filesys/idle_pusher.h"
#include "vorncli/filesys/read_budget.h"
#include "vorncli/filesys/reader.h"
#include "vorncli/filesys/readahead.h"
#include "vorncli/filesys/workers.h"
#include "vorncli/filesys/writer.h"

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
using DirFiller = std::function<bool(const std::string& name, const Attr* attr, int64_t offset)>;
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
  size_t pushTotalBytes = size_t{32} << 20;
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

// FileSys: the namespace operations, the open-file and open-directory
// tables, and the calls on file contents, which it hands to the Writer
// (write-behind, writer.h) and the Reader (read path, reader.h) under the
// record's file lock.
//
// Lock order (a lock is only taken while holding those above it in a list;
// none is held across a remote call except a file lock):
//  1. file lock (file_t::mu): serialises all work on one record, across the
//     remote calls of that work (a partial block's fetch, a truncation).
//     Under it, in this order and each alone:
//     a. the read budget's lock, under which other records' file locks are
//        only tried, never waited for (read_budget.h);
//     b. the push budget's lock (push_window.h), to count a push; waiting for
//        room there lets the file lock go first.
//  Taken alone, never with a file lock or with each other:
//  2. the table lock (openmapMu_): every path that walks several records
//     snapshots the table (and the leaving records) under it, lets it go, and
//     then takes each record's file lock on its own, because a remote call
//     may wait long (for the next connection).
//  3. a directory handle's lock (dir_t::mu), held while its listing is
//     fetched: one handle is read by one reader at a time, so it holds up
//     nobody else; the directory table's lock (dirmapMu_) is held only to
//     find or change a handle.
//  4. the pusher: the idle pusher's own lock (idle_pusher.h) guards only its
//     stop flag; its round snapshots the table (2) and then only tries each
//     file lock (1), skipping a busy record. The Writer's push counters lock
//     (endedMu_) is taken after a push has left the file lock.
// Background pushes and fetches run on the workers without any lock and take
// the file lock only to enter their answers; a call that waits for them waits
// on the record's `settled` with the file lock let go meanwhile.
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
  // Fills *attr whenever the server answered attributes (also with a failing
  // code); a file open here shows the size and blocks of its record.
  int Getattr(const std::string& path, Attr* attr, uint64_t fh);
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
  // Every open record (and with leaving, every leaving one too), taken under
  // the table lock.
  Records openRecords(bool leaving = false);
  // Flush and Fsync: the forced push, then (durable) the server's Flush.
  int pushAndSync(const std::string& path, uint64_t fh, bool durable);
  TimePoint clockNow() const { return clock_(); }
  // The one conversion of the server's attributes: owned by whoever makes
  // the current request (this process's user outside a host request).
  Attr attrOf(const proto::Stat& s) const;

  RemoteOps& ftp_;
  ReadBudget readBudget_;  // before the records, which count into it
  std::unordered_map<uint64_t, FilePtr> openmap_;
  std::shared_mutex openmapMu_;  // the table lock
  // Records that left the table at their last release while their pushes
  // were under way, or kept what they could not push (HoldUnsent); under the
  // table lock.
  std::vector<std::pair<uint64_t, FilePtr>> leaving_;
  std::atomic<bool> holdUnsent_{false};
  std::unordered_map<uint64_t, std::shared_ptr<dir_t>> dirmap_;  // open directories by handle
  std::mutex dirmapMu_;          // guards dirmap_ and nextDirHandle_; never held with another lock
  uint64_t nextDirHandle_ = 1;
  RequestOwner owner_;
  Clock clock_;
  // The Reader and the Writer post to workers_, which is declared after them
  // so that it runs and joins every job first, while they still exist.
  Reader reader_;
  Writer writer_;
  Workers workers_;
  std::unique_ptr<IdlePusher> idle_;  // last: its thread stops before the rest goes
};

}  // namespace vorncli::filesys
