#include "vornsrv/sqlite/space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "tovellib/log.h"

namespace vornsrv::sqlite {
namespace {

// A checkpoint syncs the WAL and the database file: every 64 MiB of WAL
// rather than every 8 MiB (the default 1000 pages) on a large disk. The WAL
// also stays within the disk's headroom, since the room it takes is needed
// again when the checkpoint grows the database file.
constexpr uint64_t kMaxHeadroom = 64 << 20;
constexpr uint64_t kMinHeadroom = 1 << 20;

struct Disk {
  uint64_t total = 0, free = 0, avail = 0;  // bytes
};

std::optional<Disk> StatDisk(const std::string& dir) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return std::nullopt;
  return Disk{uint64_t{v.f_blocks} * v.f_frsize, uint64_t{v.f_bfree} * v.f_frsize, uint64_t{v.f_bavail} * v.f_frsize};
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the reserve file of size bytes; false when the disk has no room.
bool MakeReserve(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0;
  ::close(fd);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// Makes the reserve file again when it is missing and the disk has room
// for it and the headroom besides; tried at most once a second.
void KeepReserve(SqliteShared& sh, const Disk& d) {
  std::lock_guard lock(sh.reserveMutex);
  std::string path = ReservePath(sh.path);
  if (!sh.reserveHeld && FileSize(path) >= sh.headroom) sh.reserveHeld = true;
  auto now = std::chrono::steady_clock::now();
  if (sh.reserveHeld || now - sh.reserveTried < std::chrono::seconds(1)) return;
  sh.reserveTried = now;
  if (d.avail < 2 * sh.headroom + FileSize(sh.path + "-wal")) return;
  sh.reserveHeld = MakeReserve(path, sh.headroom);
  if (sh.reserveHeld) VLOG("storage: disk space reserve made again");
}

// The database's free pages.
Out<uint64_t> FreePages(Connection& c) {
  Use q(c.S("PRAGMA freelist_count"));
  auto row = q->Step();
  if (!row) return c.RefusalOf(row.error());
  return *row ? U(q->Int(0)) : 0;
}

}  // namespace

void DecideSpace(SqliteShared& sh) {
  sh.spaceKnown = true;
  if (!InDirectory(sh.path)) return;
  sh.segments = std::make_unique<SegmentDir>(SegmentDirPath(sh.path));
  auto d = StatDisk(DirOf(sh.path));
  if (!d) return;
  sh.headroom = std::clamp<uint64_t>(d->total / 16, kMinHeadroom, kMaxHeadroom);
  std::string path = ReservePath(sh.path);
  sh.reserveHeld = FileSize(path) >= sh.headroom || (d->avail >= 2 * sh.headroom && MakeReserve(path, sh.headroom));
}

uint64_t WalLimit(const SqliteShared& sh) { return sh.headroom ? sh.headroom : kMaxHeadroom; }

// The new pages go to the WAL first; the next checkpoint copies them and the
// WAL's other frames into the database file, which grows unless free pages
// inside it take them.
Out<void> Room(Connection& c, uint64_t pages, uint64_t fileBytes) {
  SqliteShared& sh = c.Shared();
  if (sh.headroom == 0) return {};
  auto d = StatDisk(DirOf(sh.path));
  if (!d) return {};  // cannot tell: SQLite reports a full disk itself
  pages += 4;  // index and interior pages
  uint64_t pending = pages + FileSize(sh.path + "-wal") / kPageSize;
  auto need = [&](uint64_t freePages) {
    uint64_t growth = pending > freePages ? pending - freePages : 0;
    return sh.headroom + (pages + growth) * kPageSize + fileBytes;
  };
  // Free pages only lower the need: when the disk has room without them,
  // they need not be counted (a statement less for most changes).
  if (d->avail < need(0)) {
    auto freePages = FreePages(c);
    if (!freePages) return std::unexpected(freePages.error());
    if (d->avail < need(*freePages)) return Err(refusal::kNoSpace);
  }
  KeepReserve(sh, *d);
  return {};
}

Out<Space> DiskSpace(Connection& c) {
  SqliteShared& sh = c.Shared();
  auto d = StatDisk(InDirectory(sh.path) ? DirOf(sh.path) : ".");
  if (!d) return Err(kEIO);
  auto freePages = FreePages(c);
  if (!freePages) return std::unexpected(freePages.error());
  uint64_t keep = sh.headroom + FileSize(sh.path + "-wal");
  Space sp;
  sp.total = d->total;
  sp.free = d->free + *freePages * kPageSize;
  uint64_t avail = d->avail > keep ? d->avail - keep : 0;
  // In a segment file a block takes its own size (its index row is small);
  // inside the database it takes a page: twice its size on the disk, or
  // one free page there.
  sp.available = c.Segmented() ? avail : (avail + *freePages * kPageSize) / 2;
  return sp;
}

}  // namespace vornsrv::sqlite
