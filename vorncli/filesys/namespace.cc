// FileSys operations on names and attributes: each is at most one remote
// operation with the host's path passed through, answered by the result
// mapping. Getattr reports size and block count of files open here from their
// records, so that buffered writes and truncations show at once.
#include <fmt/format.h>
#include <time.h>

#include "tovellib/time_convert.h"
#include "tovellib/trace.h"
#include "tovellib/utf8.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/filesys.h"
#include "vorncli/filesys/platform.h"

namespace vorncli::filesys {

namespace {

using tovelcli::Instant;

int mapCode(const Result<int32_t>& r) { return mapped(r, r ? *r : 0); }
// An attribute change needs only its code here (the cache keeps the stat).
int mapCode(const Result<tovelcli::StatReply>& r) { return mapped(r, r ? r->code : 0); }

// Attribute names travel as text, which the encoder refuses unless it is valid
// UTF-8, and a refused request ends the connection. Such a name gets EINVAL
// here instead, so that one bad name cannot unmount the volume.
bool sendableXattrName(const std::string& name) {
  return tovel::ValidUtf8(name);
}

// The text of a host time for trace lines: "sec.nsec", or the marker's name.
std::string timeText(const struct timespec& t) {
  if constexpr (platform::kHasUtimeMarkers) {
    if (t.tv_nsec == platform::kUtimeNow) return "UTIME_NOW";
    if (t.tv_nsec == platform::kUtimeOmit) return "UTIME_OMIT";
  }
  return fmt::format("{}.{:09}", static_cast<long long>(t.tv_sec), static_cast<long long>(t.tv_nsec));
}

bool tracing() { return !tovel::trace::Pattern().empty(); }

// Converts the host's setxattr flags to the wire's: create-only 1, replace-only 2, else 0.
int32_t wireXattrFlags(int flags) {
  if (flags == platform::kXattrCreate) return 1;
  if (flags == platform::kXattrReplace) return 2;
  return 0;
}

}  // namespace

int FileSys::Getattr(const std::string& path, Attr* attr, uint64_t fh) {
  int status = 0;
  uint64_t inode = fh;
  auto tr = VTRACE(kTraceScope, path, fh);
  tr.Results(status, inode);

  auto [code, stat] = getStat(path, fh);
  status = code;
  if (!stat) return status;
  Attr a = attrOf(*stat);
  inode = a.inode;
  if (!a.IsDir()) {
    if (auto [f, found] = getFile(inode); found) {
      auto lock = sync(*f);
      a.size = f->size;
      a.blocks = f->numBlks;
    }
  }
  *attr = a;
  return status;
}

int FileSys::Statfs(const std::string& path, struct statvfs* st) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path);
  tr.Results(status);

  auto r = ftp_.GetStatfs();
  if (!r || !*r) return status = -EIO;
  const proto::Statfs& s = **r;
  *st = {};
  st->f_bsize = s.bsize();
  st->f_frsize = s.frsize();
  st->f_blocks = s.numblks();
  st->f_bfree = s.bfree();
  st->f_bavail = s.bavail();
  st->f_files = s.files();
  st->f_ffree = s.ffree();
  st->f_favail = s.favail();
  st->f_namemax = s.namemax();
  return status = 0;
}

int FileSys::Mknod(const std::string& path, uint32_t mode, uint64_t dev) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, mode, dev);
  tr.Results(status);
  return status = newNode(path, mode).first;
}

int FileSys::Mkdir(const std::string& path, uint32_t mode) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, mode);
  tr.Results(status);
  // Permission, set-id and sticky bits kept; the type is always directory.
  return status = newNode(path, (mode & 0xFFF) | 0x4000).first;
}

int FileSys::Unlink(const std::string& path) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path);
  tr.Results(status);
  return status = removeNode(path, false);
}

int FileSys::Rmdir(const std::string& path) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path);
  tr.Results(status);
  return status = removeNode(path, true);
}

int FileSys::Rename(const std::string& oldpath, const std::string& newpath) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, oldpath, newpath);
  tr.Results(status);
  return status = mapCode(ftp_.Rename(oldpath, newpath));
}

int FileSys::Chmod(const std::string& path, uint32_t mode) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, mode);
  tr.Results(status);
  return status = mapCode(ftp_.Chmod(path, mode));
}

int FileSys::Chown(const std::string& path, uint32_t uid, uint32_t gid) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, uid, gid);
  tr.Results(status);
  return status;  // every node is shown as owned by whoever asks
}

// The host's times become the wire's: none given means now for both (read
// once); a nanosecond value outside [0, 1e9) is carried into the seconds. The
// markers of utimensat are honoured rather than carried: UTIME_NOW is the
// current time, UTIME_OMIT the node's present time (fetched once); with both
// omitted nothing changes and nothing is sent.
int FileSys::Utimens(const std::string& path, const struct timespec* times) {
  int status = 0;
  auto tr = tracing() ? VTRACE(kTraceScope, path,
                              times ? std::vector<std::string>{timeText(times[0]), timeText(times[1])}
                                    : std::vector<std::string>{})
                      : tovel::trace::Span{};
  tr.Results(status);

  Instant atime, mtime;
  if (times == nullptr) {
    atime = mtime = tovel::WallClockNow();
    return status = mapCode(ftp_.Utimens(path, atime, mtime));
  }

  bool omitA = false, omitM = false, nowA = false, nowM = false;
  if constexpr (platform::kHasUtimeMarkers) {
    omitA = times[0].tv_nsec == platform::kUtimeOmit;
    omitM = times[1].tv_nsec == platform::kUtimeOmit;
    nowA = times[0].tv_nsec == platform::kUtimeNow;
    nowM = times[1].tv_nsec == platform::kUtimeNow;
  }
  if (omitA && omitM) return status = 0;

  if (nowA || nowM) {
    Instant t = tovel::WallClockNow();
    if (nowA) atime = t;
    if (nowM) mtime = t;
  }
  if (omitA || omitM) {
    auto [code, stat] = getStat(path, tovel::kNoInode);
    if (!stat) return status = code != 0 ? code : -EIO;
    if (code != 0) return status = code;
    if (omitA) atime = tovel::InstantOf(stat->atime());
    if (omitM) mtime = tovel::InstantOf(stat->mtime());
  }
  if (!omitA && !nowA) atime = tovel::InstantOf(times[0]);
  if (!omitM && !nowM) mtime = tovel::InstantOf(times[1]);
  return status = mapCode(ftp_.Utimens(path, atime, mtime));
}

int FileSys::Access(const std::string& path, uint32_t mask) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, mask);
  tr.Results(status);
  return status;  // permission checks are the server's, per request
}

int FileSys::Setxattr(const std::string& path, const std::string& name, const std::string& value, int flags) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, name, value, flags);
  tr.Results(status);
  if (!sendableXattrName(name)) return status = -EINVAL;
  if (platform::UnofferedXattr(name)) return status = -EOPNOTSUPP;
  return status = mapCode(ftp_.Setxattr(path, name, value, wireXattrFlags(flags)));
}

std::pair<int, std::string> FileSys::Getxattr(const std::string& path, const std::string& name) {
  int status = 0;
  std::string value;
  auto tr = VTRACE(kTraceScope, path, name);
  tr.Results(status, value);
  if (!sendableXattrName(name)) return {status = -EINVAL, value};

  auto r = ftp_.Getxattr(path, name);
  status = mapped(r, r ? r->code : 0);
  if (r) value = std::move(r->value);
  // A value stored before still reads back; otherwise the service is not offered.
  if (status == -platform::kErrNoAttr && platform::UnofferedXattr(name)) status = -EOPNOTSUPP;
  return {status, value};
}

int FileSys::Removexattr(const std::string& path, const std::string& name) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, name);
  tr.Results(status);
  if (!sendableXattrName(name)) return status = -EINVAL;
  return status = mapCode(ftp_.Removexattr(path, name));
}

int FileSys::Listxattr(const std::string& path, const NameFiller& fill) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, &fill);
  tr.Results(status);

  auto r = ftp_.Listxattr(path);
  status = mapped(r, r ? r->code : 0);
  if (status != 0) return status;
  for (const std::string& name : r->names) {
    if (!fill(name)) return status = -ERANGE;
  }
  return status = 0;
}

int FileSys::Chflags(const std::string& path, uint32_t flags) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, flags);
  tr.Results(status);
  return status = mapCode(ftp_.Chflags(path, flags));
}

int FileSys::Setcrtime(const std::string& path, struct timespec time) {
  int status = 0;
  auto tr = tracing() ? VTRACE(kTraceScope, path, timeText(time))
                      : tovel::trace::Span{};
  tr.Results(status);
  return status = mapCode(ftp_.Setcrtime(path, tovel::InstantOf(time)));
}

int FileSys::Setchgtime(const std::string& path, struct timespec time) {
  int status = 0;
  auto tr = tracing() ? VTRACE(kTraceScope, path, timeText(time))
                      : tovel::trace::Span{};
  tr.Results(status);
  return status = mapCode(ftp_.Setchgtime(path, tovel::InstantOf(time)));
}

}  // namespace vorncli::filesys
