// The host's struct stat of an Attr, with the platform's own fields.
#include <cstring>

#include "vorncli/filesys/platform.h"

namespace vorncli::filesys::platform {

namespace {

struct timespec timespecOf(const tovel::Instant& t) {
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.sec);
  ts.tv_nsec = t.nsec;
  return ts;
}

}  // namespace

void FillStat(const Attr& a, struct stat* st) {
  std::memset(st, 0, sizeof(*st));
  st->st_dev = 0;
  st->st_ino = a.inode;
  st->st_mode = a.mode;
  st->st_nlink = a.nlink;
  st->st_uid = a.uid;
  st->st_gid = a.gid;
  st->st_rdev = 0;
  st->st_size = static_cast<off_t>(a.size);
  st->st_blksize = a.blockSize;
  st->st_blocks = static_cast<blkcnt_t>(a.blocks);  // 4096-byte blocks, as the server counts them
#ifdef __APPLE__
  st->st_atimespec = timespecOf(a.atime);
  st->st_mtimespec = timespecOf(a.mtime);
  st->st_ctimespec = timespecOf(a.ctime);
  st->st_birthtimespec = timespecOf(a.crtime);
#else
  st->st_atim = timespecOf(a.atime);
  st->st_mtim = timespecOf(a.mtime);
  st->st_ctim = timespecOf(a.ctime);
#endif
#if defined(__APPLE__) || defined(__FreeBSD__)
  st->st_flags = a.flags;
#endif
}

}  // namespace vorncli::filesys::platform
