// The libfuse 3 binding: turns the host's C callbacks into FileSys calls.
//
// Every callback answers -EIO when anything throws, passes the all-ones handle
// where the host has none, and does the buffer work of the xattr calls (size
// queries, -ERANGE). Operations FileSys does not answer stay NULL, so libfuse
// answers -ENOSYS.
#include "vorncli/filesys/fuse_binding.h"

#include <fuse.h>
#include <fuse_lowlevel.h>  // fuse_parse_cmdline
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tovellib/log.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/platform.h"

namespace vorncli::filesys {

namespace {

FileSys& fsOf() { return static_cast<FuseHost*>(fuse_get_context()->private_data)->Fs(); }

std::string pathOf(const char* path) { return path ? std::string(path) : std::string(); }

uint64_t handleOf(const struct fuse_file_info* fi) { return fi ? fi->fh : tovel::kNoInode; }

// Runs one callback body; any exception becomes -EIO for the host.
template <class F>
int guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return -EIO;
  }
}

// ---- callbacks ----

constexpr unsigned kMaxRequestBytes = 1u << 20;
constexpr std::chrono::milliseconds kKernelCacheLimit{500};

void want(struct fuse_conn_info* conn, unsigned cap) {
  if (conn->capable & cap) conn->want |= cap;
}

void* opInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  auto* host = static_cast<FuseHost*>(fuse_get_context()->private_data);
  // The kernel's own copies are renewed from the client's cache, whose
  // entries may be nearly as old as its time to live: kept at most half a
  // second, they let another device's change show within that time to live
  // plus half a second. Asking again costs no round trip while the client's
  // cache still knows the answer.
  const double ttl = std::chrono::duration<double>(std::min(host->CacheTimeout(), kKernelCacheLimit)).count();
  // Listings carry the server's inode numbers, so d_ino equals st_ino.
  cfg->use_ino = 1;
  cfg->readdir_ino = 0;
  cfg->nullpath_ok = 0;
  // Names, attributes and absent names; this client's own changes show at
  // once, since they pass through the kernel.
  cfg->entry_timeout = ttl;
  cfg->attr_timeout = ttl;
  cfg->negative_timeout = ttl;

  // Fewer, larger requests: up to 1 MiB per write (libfuse derives max_pages
  // from it), reads in parallel, directory operations in parallel.
  conn->max_write = kMaxRequestBytes;
  want(conn, FUSE_CAP_ASYNC_READ);
  want(conn, FUSE_CAP_PARALLEL_DIROPS);
  // Every listing hands the kernel each entry's attributes, so no lookup
  // follows a readdir for the entries it names.
  want(conn, FUSE_CAP_READDIRPLUS);
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  // Open with O_TRUNC stays a truncation followed by an open, and the kernel
  // clears set-id bits itself on write and truncation, as it always has here.
  conn->want &= ~(FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_HANDLE_KILLPRIV | FUSE_CAP_WRITEBACK_CACHE);
  // Requests are read with one read(2) each: moving them through a pipe
  // (splice) costs two more system calls per request, and every write's
  // bytes are copied into the file's blocks anyway.
  conn->want &= ~FUSE_CAP_SPLICE_READ;
  return host;
}

void opDestroy(void*) {}

// libfuse hands a cleared st and reads it only on success.
int opGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return guarded([&] {
    Attr attr;
    const int status = fsOf().Getattr(pathOf(path), &attr, handleOf(fi));
    platform::FillStat(attr, st);
    return status;
  });
}

int opStatfs(const char* path, struct statvfs* st) {
  return guarded([&] { return fsOf().Statfs(pathOf(path), st); });
}

int opMknod(const char* path, mode_t mode, dev_t dev) {
  return guarded([&] { return fsOf().Mknod(pathOf(path), mode, dev); });
}

int opMkdir(const char* path, mode_t mode) {
  return guarded([&] { return fsOf().Mkdir(pathOf(path), mode); });
}

int opUnlink(const char* path) {
  return guarded([&] { return fsOf().Unlink(pathOf(path)); });
}

int opRmdir(const char* path) {
  return guarded([&] { return fsOf().Rmdir(pathOf(path)); });
}

// The server renames in one step only when the target may be replaced:
// RENAME_NOREPLACE and RENAME_EXCHANGE are not offered (callers such as mv
// fall back to a plain rename on EINVAL).
int opRename(const char* oldpath, const char* newpath, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  return guarded([&] { return fsOf().Rename(pathOf(oldpath), pathOf(newpath)); });
}

int opChmod(const char* path, mode_t mode, struct fuse_file_info*) {
  return guarded([&] { return fsOf().Chmod(pathOf(path), mode); });
}

int opChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info*) {
  return guarded([&] { return fsOf().Chown(pathOf(path), uid, gid); });
}

int opTruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  return guarded([&] { return fsOf().Truncate(pathOf(path), size, handleOf(fi)); });
}

int opUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
  return guarded([&] { return fsOf().Utimens(pathOf(path), tv); });
}

int opAccess(const char* path, int mask) {
  return guarded([&] { return fsOf().Access(pathOf(path), static_cast<uint32_t>(mask)); });
}

// The kernel follows links itself: it asks for a link's target (readlink)
// and never opens the link.
int opSymlink(const char* target, const char* linkpath) {
  return guarded([&] { return fsOf().Symlink(pathOf(target), pathOf(linkpath)); });
}

// The target is cut to size and ended by a NUL (libfuse hands PATH_MAX + 1 bytes).
int opReadlink(const char* path, char* buf, size_t size) {
  return guarded([&] { return fsOf().Readlink(pathOf(path), std::span<char>(buf, size)); });
}

// Every node has exactly one name: hard links are not offered.
int opLink(const char*, const char*) { return -EPERM; }

int opOpen(const char* path, struct fuse_file_info* fi) {
  return guarded([&] {
    auto [status, fh] = fsOf().Open(pathOf(path), fi->flags);
    fi->fh = fh;
    return status;
  });
}

// A new regular file, opened at once: one request to the host instead of a
// lookup, a mknod, a second lookup and an open.
int opCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  return guarded([&] {
    auto [status, fh] = fsOf().Create(pathOf(path), mode, fi->flags);
    fi->fh = fh;
    return status;
  });
}

int opRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  return guarded([&] { return fsOf().Read(pathOf(path), std::span<char>(buf, size), offset, handleOf(fi)); });
}

int opWrite(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  return guarded(
      [&] { return fsOf().Write(pathOf(path), std::span<const char>(buf, size), offset, handleOf(fi)); });
}

int opFlush(const char* path, struct fuse_file_info* fi) {
  return guarded([&] { return fsOf().Flush(pathOf(path), handleOf(fi)); });
}

int opFsync(const char* path, int datasync, struct fuse_file_info* fi) {
  return guarded([&] { return fsOf().Fsync(pathOf(path), datasync != 0, handleOf(fi)); });
}

// A directory holds nothing of its own that waits to be sent: every change of
// the namespace is answered by the server when it happens.
int opFsyncdir(const char*, int, struct fuse_file_info*) { return 0; }

int opRelease(const char* path, struct fuse_file_info* fi) {
  return guarded([&] { return fsOf().Release(pathOf(path), handleOf(fi)); });
}

int opOpendir(const char* path, struct fuse_file_info* fi) {
  return guarded([&] {
    auto [status, fh] = fsOf().Opendir(pathOf(path));
    fi->fh = fh;
    return status;
  });
}

// Entries carry their attributes (readdir-plus) whenever FileSys has them,
// and the offset of the entry after them, so a listing resumes where the
// kernel left off.
int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi,
              enum fuse_readdir_flags) {
  return guarded([&] {
    DirFiller fill = [&](const std::string& name, const Attr* attr, int64_t off) {
      struct stat st{};
      if (attr != nullptr) platform::FillStat(*attr, &st);
      const auto flags = attr != nullptr ? FUSE_FILL_DIR_PLUS : static_cast<enum fuse_fill_dir_flags>(0);
      return filler(buf, name.c_str(), attr != nullptr ? &st : nullptr, static_cast<off_t>(off), flags) == 0;
    };
    return fsOf().Readdir(pathOf(path), fill, offset, handleOf(fi));
  });
}

int opReleasedir(const char* path, struct fuse_file_info* fi) {
  return guarded([&] { return fsOf().Releasedir(pathOf(path), handleOf(fi)); });
}

int setxattrCommon(const char* path, const char* name, const char* value, size_t size, int flags) {
  return guarded([&] {
    return fsOf().Setxattr(pathOf(path), pathOf(name), std::string(value ? value : "", value ? size : 0), flags);
  });
}

// A size query (size 0) is answered with the value's length; a buffer too small with -ERANGE.
int getxattrCommon(const char* path, const char* name, char* value, size_t size) {
  return guarded([&] {
    auto [status, data] = fsOf().Getxattr(pathOf(path), pathOf(name));
    if (status != 0) return status;
    if (data.size() > static_cast<size_t>(INT_MAX)) return -E2BIG;
    if (size == 0) return static_cast<int>(data.size());
    if (data.size() > size) return -ERANGE;
    std::memcpy(value, data.data(), data.size());
    return static_cast<int>(data.size());
  });
}

#ifdef __APPLE__
int opSetxattr(const char* path, const char* name, const char* value, size_t size, int flags, uint32_t) {
  return setxattrCommon(path, name, value, size, flags);
}
int opGetxattr(const char* path, const char* name, char* value, size_t size, uint32_t) {
  return getxattrCommon(path, name, value, size);
}
#else
int opSetxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return setxattrCommon(path, name, value, size, flags);
}
int opGetxattr(const char* path, const char* name, char* value, size_t size) {
  return getxattrCommon(path, name, value, size);
}
#endif

// The list is the names, each followed by a zero byte. A size query (size 0)
// is answered with the list's length; a buffer too small with -ERANGE.
int opListxattr(const char* path, char* list, size_t size) {
  return guarded([&] {
    size_t used = 0;
    NameFiller fill = [&](const std::string& name) {
      size_t need = name.size() + 1;
      if (size != 0) {
        if (used + need > size) return false;
        std::memcpy(list + used, name.c_str(), need);
      }
      used += need;
      return true;
    };
    int status = fsOf().Listxattr(pathOf(path), fill);
    if (status != 0) return status;
    if (used > static_cast<size_t>(INT_MAX)) return -E2BIG;
    return static_cast<int>(used);
  });
}

int opRemovexattr(const char* path, const char* name) {
  return guarded([&] { return fsOf().Removexattr(pathOf(path), pathOf(name)); });
}

#ifdef __APPLE__
int opChflags(const char* path, uint32_t flags) {
  return guarded([&] { return fsOf().Chflags(pathOf(path), flags); });
}
int opSetcrtime(const char* path, const struct timespec* tv) {
  return guarded([&] { return fsOf().Setcrtime(pathOf(path), *tv); });
}
int opSetchgtime(const char* path, const struct timespec* tv) {
  return guarded([&] { return fsOf().Setchgtime(pathOf(path), *tv); });
}
#endif

struct fuse_operations makeOperations() {
  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof(ops));
  ops.init = opInit;
  ops.destroy = opDestroy;
  ops.getattr = opGetattr;
  ops.statfs = opStatfs;
  ops.mknod = opMknod;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.chmod = opChmod;
  ops.chown = opChown;
  ops.truncate = opTruncate;
  ops.utimens = opUtimens;
  ops.access = opAccess;
  ops.create = opCreate;
  ops.open = opOpen;
  ops.read = opRead;
  ops.write = opWrite;
  ops.flush = opFlush;
  // Without these libfuse answers -ENOSYS, which the kernel takes as success.
  ops.fsync = opFsync;
  ops.fsyncdir = opFsyncdir;
  ops.release = opRelease;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.releasedir = opReleasedir;
  ops.setxattr = opSetxattr;
  ops.getxattr = opGetxattr;
  ops.listxattr = opListxattr;
  ops.removexattr = opRemovexattr;
  ops.symlink = opSymlink;
  ops.readlink = opReadlink;
  ops.link = opLink;
#ifdef __APPLE__
  ops.chflags = opChflags;
  ops.setcrtime = opSetcrtime;
  ops.setchgtime = opSetchgtime;
#endif
  // Utimens takes UTIME_NOW / UTIME_OMIT itself (libfuse 3 passes them on).
  return ops;
}

const struct fuse_operations kOperations = makeOperations();

// libfuse wants a mutable argv; this owns copies of the strings.
struct ArgvCopy {
  explicit ArgvCopy(const std::vector<std::string>& argv) {
    for (const auto& a : argv) ptrs.push_back(strdup(a.c_str()));
    ptrs.push_back(nullptr);
  }
  ~ArgvCopy() {
    for (char* p : ptrs) std::free(p);
  }
  std::vector<char*> ptrs;
};

}  // namespace

FuseHost::FuseHost(FileSys& fs, std::chrono::milliseconds cacheTimeout) : fs_(fs), cacheTimeout_(cacheTimeout) {
  fs_.SetRequestOwner([] {
    const struct fuse_context* ctx = fuse_get_context();
    return std::pair<uid_t, gid_t>{ctx->uid, ctx->gid};
  });
}

FuseHost::~FuseHost() {
  Unmount();
  fs_.SetRequestOwner(nullptr);
}

int FuseHost::Mount(const std::vector<std::string>& argv) {
  ArgvCopy copy(argv);
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), copy.ptrs.data());
  struct fuse_cmdline_opts opts{};

  // The steps of fuse_main, without its signal handlers: the main flow
  // watches the signals itself and calls Unmount.
  if (fuse_parse_cmdline(&args, &opts) != 0) {
    fuse_opt_free_args(&args);
    VLOG("mount failed: bad arguments or mount point");
    return 1;
  }
  std::unique_ptr<char, decltype(&std::free)> mountpoint(opts.mountpoint, &std::free);
  if (mountpoint == nullptr) {
    fuse_opt_free_args(&args);
    VLOG("mount failed: no mount point");
    return 1;
  }
  struct fuse* f = fuse_new(&args, &kOperations, sizeof(kOperations), this);
  fuse_opt_free_args(&args);
  if (f == nullptr) {
    VLOG("mount failed: cannot start fuse at {}", mountpoint.get());
    return 1;
  }
  if (fuse_mount(f, mountpoint.get()) != 0) {
    VLOG("mount failed: cannot mount {}", mountpoint.get());
    fuse_destroy(f);
    return 1;
  }

  bool stopEarly = false;
  {
    std::lock_guard lk(mu_);
    if (stop_) {
      stopEarly = true;
    } else {
      fuse_ = f;
      mountpoint_ = mountpoint.get();
    }
  }
  int res = 0;
  if (!stopEarly) {
    if (opts.singlethread) {
      res = fuse_loop(f);
    } else {
      struct fuse_loop_config* loop = fuse_loop_cfg_create();
      fuse_loop_cfg_set_clone_fd(loop, opts.clone_fd);
      // Options the user did not give stay at libfuse's defaults.
      if (opts.max_idle_threads != UINT_MAX) fuse_loop_cfg_set_idle_threads(loop, opts.max_idle_threads);
      if (opts.max_threads != UINT_MAX) fuse_loop_cfg_set_max_threads(loop, opts.max_threads);
      res = fuse_loop_mt(f, loop);
      fuse_loop_cfg_destroy(loop);
    }
  }
  bool detached = false;
  {
    std::lock_guard lk(mu_);
    fuse_ = nullptr;
    detached = detached_;
  }
  // Unmount has detached the mount already: unmounting again would only log a
  // failure. Destroying the host still closes the device, which ends the
  // connection for anybody left inside.
  if (!detached) fuse_unmount(f);
  fuse_destroy(f);
  return res == 0 ? 0 : 1;
}

void FuseHost::Unmount() {
  int root = -1;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // Detached once only: a second attempt (the signal watcher and the main
    // flow both ask) would find nothing mounted, and taking its failure for
    // "still mounted" made Mount's teardown unmount again, which libfuse
    // reports as "failed to unmount ...: Invalid argument".
    if (fuse_ == nullptr || detached_) return;
    fuse_exit(fuse_);
    // Leaving the loop alone does not wake the threads blocked reading the
    // device. Detaching the mount ends the connection once nobody uses it;
    // while a process still holds something in it (a shell's working
    // directory), one request through a held root wakes a serving thread,
    // after which the loop ends and its teardown closes the connection.
    root = platform::HoldMountRoot(mountpoint_);
    detached_ = platform::ForceUnmountPath(mountpoint_);
  }
  // Outside the lock: the teardown of Mount may run meanwhile, and closing the
  // device there also ends this request if no thread answers it.
  platform::PokeMountRoot(root);
}

void ForceUnmount(const std::string& mountpoint) { platform::ForceUnmountPath(mountpoint); }

bool FuseAvailable(std::string* why) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    if (why) *why = fmt::format("/dev/fuse cannot be used: {}", std::strerror(errno));
    return false;
  }
  // Without root, libfuse 3 mounts through its setuid helper.
  if (geteuid() != 0 && access("/bin/fusermount3", X_OK) != 0 && access("/usr/bin/fusermount3", X_OK) != 0) {
    if (why) *why = "fusermount3 is not installed";
    return false;
  }
  return true;
}

}  // namespace vorncli::filesys
