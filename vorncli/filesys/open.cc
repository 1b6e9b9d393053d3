// Opening a regular file: the open-file record of its first opening, and
// the file's size and read cache checked again at every later one.
#include "tovellib/time_convert.h"
#include "tovellib/trace.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys {

std::pair<int, uint64_t> FileSys::Open(const std::string& path, int flags) {
  int status = 0;
  uint64_t handle = tovel::kNoInode;
  auto tr = VTRACE(kTraceScope, path, flags);
  tr.Results(status, handle);

  auto [opened, inode] = openNode(path, false);
  handle = inode;
  status = opened;
  if (status != 0) return {status, handle};
  status = attachOpening(path, inode, std::nullopt);
  return {status, handle};
}

std::pair<int, uint64_t> FileSys::Create(const std::string& path, uint32_t mode, int flags) {
  int status = 0;
  uint64_t handle = tovel::kNoInode;
  auto tr = VTRACE(kTraceScope, path, mode, flags);
  tr.Results(status, handle);

  // The type is always regular file; permission, set-id and sticky bits kept.
  auto [made, stat] = newNode(path, (mode & 07777) | S_IFREG);
  status = made;
  if (status != 0) return {status, handle};
  if (stat) {
    handle = stat->inode();
  } else {
    // A server that answers no attributes: open by name, as any opening does.
    auto [opened, inode] = openNode(path, false);
    status = opened;
    if (status != 0) return {status, handle};
    handle = inode;
  }
  status = attachOpening(path, handle, std::move(stat));
  return {status, handle};
}

int FileSys::attachOpening(const std::string& path, uint64_t inode, std::optional<proto::Stat> known) {
  int status = 0;
  FilePtr f = openFile(inode);
  [&] {
    auto lock = sync(*f);
    f->openedPath = path;
    // Another opening may hold blocks the server has not seen yet; they go
    // first, so the size fetched below already counts them.
    // When they cannot be pushed, the error stays latched for the opening
    // that wrote them, and this opening fails: the server's size would not
    // count them.
    writer_.Drain(*f, lock, inode);
    if (f->wrBufLen() > 0) {
      status = -(f->pushErr != 0 ? f->pushErr : EIO);
      return;
    }
    // A file just made here is empty and known; any other opening asks.
    if (!known || f->opencnt > 1) std::tie(status, known) = getStat(path, inode);
    if (known) {
      const tovel::Instant mtime = tovel::InstantOf(known->mtime());
      if (f->opencnt > 1 && (mtime != f->openedMtime || known->size() != f->size)) {
        f->rdBuf.Clear();
        f->fetches.Changed(0, UINT64_MAX);
      }
      f->openedMtime = mtime;
      f->numBlks = known->numblks();
      f->size = known->size();
    }
  }();
  // The host sends no release for a failed open: hand the opening back at once,
  // so the record does not outlive its last real opening with a stale cache.
  if (status != 0) closeFile(inode);
  return status;
}

}  // namespace vorncli::filesys
