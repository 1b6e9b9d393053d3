// The libfuse 2 binding: turns the host's C callbacks into FileSys calls.
//
// Every callback answers -EIO when anything throws, passes the all-ones handle
// where the host has none, and does the buffer work of the xattr calls (size
// queries, -ERANGE). Operations FileSys does not answer stay NULL, so libfuse
// answers -ENOSYS: for create that makes the kernel fall back to mknod of a
// regular file followed by open, which is how files are made here.
#include "vorncli/filesys/fuse_binding.h"

#include <fuse.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "tovellib/log.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/platform.h"

namespace vorncli::filesys {

namespace {

FileSys& fsOf() { return *static_cast<FileSys*>(fuse_get_context()->private_data); }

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

void* opInit(struct fuse_conn_info* conn) {
  // Large writes: one request may carry many blocks. The other sizes are
  // already the largest libfuse 2 allows unless the user's own options lower
  // them: max_write starts unlimited and libfuse caps it at its buffer size
  // (128 KiB), and max_readahead keeps the kernel's offer.
  if (conn->capable & FUSE_CAP_BIG_WRITES) conn->want |= FUSE_CAP_BIG_WRITES;
  return fuse_get_context()->private_data;
}

void opDestroy(void*) {}

int opGetattr(const char* path, struct stat* st) {
  return guarded([&] { return fsOf().Getattr(pathOf(path), st, tovel::kNoInode); });
}

int opFgetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  return guarded([&] { return fsOf().Getattr(pathOf(path), st, handleOf(fi)); });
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

int opRename(const char* oldpath, const char* newpath) {
  return guarded([&] { return fsOf().Rename(pathOf(oldpath), pathOf(newpath)); });
}

int opChmod(const char* path, mode_t mode) {
  return guarded([&] { return fsOf().Chmod(pathOf(path), mode); });
}

int opChown(const char* path, uid_t uid, gid_t gid) {
  return guarded([&] { return fsOf().Chown(pathOf(path), uid, gid); });
}

int opTruncate(const char* path, off_t size) {
  return guarded([&] { return fsOf().Truncate(pathOf(path), size, tovel::kNoInode); });
}

int opFtruncate(const char* path, off_t size, struct fuse_file_info* fi) {
  return guarded([&] { return fsOf().Truncate(pathOf(path), size, handleOf(fi)); });
}

int opUtimens(const char* path, const struct timespec tv[2]) {
  return guarded([&] { return fsOf().Utimens(pathOf(path), tv); });
}

int opAccess(const char* path, int mask) {
  return guarded([&] { return fsOf().Access(pathOf(path), static_cast<uint32_t>(mask)); });
}

int opOpen(const char* path, struct fuse_file_info* fi) {
  return guarded([&] {
    auto [status, fh] = fsOf().Open(pathOf(path), fi->flags);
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

int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* fi) {
  return guarded([&] {
    DirFiller fill = [&](const std::string& name, const struct stat* st, int64_t off) {
      return filler(buf, name.c_str(), st, off) == 0;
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
  ops.fgetattr = opFgetattr;
  ops.statfs = opStatfs;
  ops.mknod = opMknod;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.chmod = opChmod;
  ops.chown = opChown;
  ops.truncate = opTruncate;
  ops.ftruncate = opFtruncate;
  ops.utimens = opUtimens;
  ops.access = opAccess;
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
#ifdef __APPLE__
  ops.chflags = opChflags;
  ops.setcrtime = opSetcrtime;
  ops.setchgtime = opSetchgtime;
#endif
  // Left NULL, so libfuse answers -ENOSYS: create (the kernel then makes the
  // file by mknod + open), readlink, symlink, link.
  ops.flag_nullpath_ok = 0;
  // Utimens takes UTIME_NOW / UTIME_OMIT itself; without this flag libfuse
  // drops a request that sets only one of the two times (touch -m, touch -a).
  ops.flag_utime_omit_ok = 1;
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

FuseHost::FuseHost(FileSys& fs) : fs_(fs) {
  fs_.SetRequestOwner([] {
    const struct fuse_context* ctx = fuse_get_context();
    return std::pair<uid_t, gid_t>{ctx->uid, ctx->gid};
  });
}

FuseHost::~FuseHost() {
  Unmount();
  fs_.SetRequestOwner(nullptr);
}

void FuseHost::EnableReaddirPlus() { readdirPlus_ = true; }

int FuseHost::Mount(const std::vector<std::string>& argv) {
  ArgvCopy copy(argv);
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), copy.ptrs.data());
  char* mountpoint = nullptr;
  int multithreaded = 0;
  int foreground = 0;

  // The steps of fuse_setup, without its signal handlers: the main flow
  // watches the signals itself and calls Unmount.
  if (fuse_parse_cmdline(&args, &mountpoint, &multithreaded, &foreground) == -1) {
    fuse_opt_free_args(&args);
    VLOG("mount failed: bad arguments or mount point");
    return 1;
  }
  if (mountpoint == nullptr) {
    fuse_opt_free_args(&args);
    VLOG("mount failed: no mount point");
    return 1;
  }
  struct fuse_chan* ch = fuse_mount(mountpoint, &args);
  if (ch == nullptr) {
    VLOG("mount failed: cannot mount {}", mountpoint);
    std::free(mountpoint);
    fuse_opt_free_args(&args);
    return 1;
  }
  struct fuse* f = fuse_new(ch, &args, &kOperations, sizeof(kOperations), &fs_);
  fuse_opt_free_args(&args);
  if (f == nullptr) {
    VLOG("mount failed: cannot start fuse at {}", mountpoint);
    fuse_unmount(mountpoint, ch);
    std::free(mountpoint);
    return 1;
  }

  bool stopEarly = false;
  {
    std::lock_guard lk(mu_);
    if (stop_) {
      stopEarly = true;
    } else {
      fuse_ = f;
      mountpoint_ = mountpoint;
    }
  }
  int res = 0;
  if (!stopEarly) res = multithreaded ? fuse_loop_mt(f) : fuse_loop(f);
  bool detached = false;
  {
    std::lock_guard lk(mu_);
    fuse_ = nullptr;
    detached = detached_;
  }
  // Unmount has detached the mount already: unmounting again would only log a
  // failure. Destroying the host still closes the device, which ends the
  // connection for anybody left inside.
  fuse_unmount(detached ? nullptr : mountpoint, ch);
  fuse_destroy(f);
  std::free(mountpoint);
  return res == 0 ? 0 : 1;
}

void FuseHost::Unmount() {
  int root = -1;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    if (fuse_ == nullptr) return;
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
  // Without root, libfuse 2 mounts through its setuid helper.
  if (geteuid() != 0 && access("/bin/fusermount", X_OK) != 0 && access("/usr/bin/fusermount", X_OK) != 0) {
    if (why) *why = "fusermount is not installed";
    return false;
  }
  return true;
}

}  // namespace vorncli::filesys
