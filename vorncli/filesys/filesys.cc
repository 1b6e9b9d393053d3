// FileSys core: set-up, the open-file table, the result mapping, the attribute
// conversion and the node helpers that the operations share.
#include "vorncli/filesys/filesys.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "tovellib/log.h"
#include "tovellib/refusal.h"
#include "tovellib/time_convert.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/platform.h"

namespace vorncli::filesys {

// Read-ahead fetches of all files together take at most half the workers,
// so that pushes always find some.
FileSys::FileSys(RemoteOps& ftp, FileSysOptions options)
    : ftp_(ftp),
      readBudget_(options.readCacheBlocks),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      reader_(ftp, workers_, options.readAheadWindows, std::max<size_t>(options.workerThreads / 2, 1)),
      writer_(ftp, workers_, reader_, clock_, options.pushWindowBytes, options.pushTotalBytes),
      workers_(options.workerThreads) {
  if (options.idleCheck.count() > 0) {
    idle_ = std::make_unique<IdlePusher>(options.idleCheck, [this] { pushIdle(clockNow()); });
  }
}

FileSys::~FileSys() = default;

// ---- write-behind across records ----

void FileSys::pushIdle(TimePoint now) { writer_.PushIdle(openRecords(), now); }

bool FileSys::PushAll(std::chrono::milliseconds patience, const std::function<bool()>& stop) {
  return writer_.PushAll([this] { return openRecords(true); }, patience, stop);
}

std::vector<UnpushedFile> FileSys::TakeUnpushed(std::chrono::milliseconds wait) {
  return writer_.TakeUnpushed(openRecords(true), wait);
}

int errnoOf(const tovel::Error& e) {
  switch (e.code) {
    case tovel::refusal::kQuota:
      return EDQUOT;
    case tovel::refusal::kNoSpace:
      return ENOSPC;
    default:
      return EIO;
  }
}

int toFuseErrCode(int32_t code) {
  switch (code) {
    case tovel::result::kOk:
      return 0;
    case tovel::result::kEPERM:
      return EPERM;
    case tovel::result::kENOENT:
      return ENOENT;
    case tovel::result::kEIO:
      return EIO;
    case tovel::result::kEEXIST:
      return EEXIST;
    case tovel::result::kENOTDIR:
      return ENOTDIR;
    case tovel::result::kEISDIR:
      return EISDIR;
    case tovel::result::kENOTEMPTY:
      return ENOTEMPTY;
    case tovel::result::kENOATTR:
      return platform::kErrNoAttr;
    case tovel::result::kENAMETOOLONG:
      return ENAMETOOLONG;
    default:
      // A code this client does not know is still the server's answer: the
      // call fails, the volume goes on.
      VLOG("unknown result code {} from the server", code);
      return EIO;
  }
}

// ---- open-file table ----

FilePtr FileSys::openFile(uint64_t inode) {
  std::unique_lock lk(openmapMu_);
  FilePtr& slot = openmap_[inode];
  if (!slot) slot = std::make_shared<file_t>(clockNow(), &readBudget_);
  ++slot->opencnt;
  return slot;
}

FilePtr FileSys::closeFile(uint64_t inode) {
  std::unique_lock lk(openmapMu_);
  return takeOpeningLocked(inode);
}

FilePtr FileSys::takeOpeningLocked(uint64_t inode) {
  auto it = openmap_.find(inode);
  if (it == openmap_.end()) return nullptr;
  // A count that is already spent (never expected) also lets the record go.
  if (--it->second->opencnt > 0) return nullptr;
  FilePtr gone = std::move(it->second);
  openmap_.erase(it);
  return gone;
}

std::pair<FilePtr, bool> FileSys::getFile(uint64_t inode) {
  std::shared_lock lk(openmapMu_);
  auto it = openmap_.find(inode);
  if (it == openmap_.end()) return {nullptr, false};
  return {it->second, true};
}

// ---- attributes ----

Attr FileSys::attrOf(const proto::Stat& s) const {
  auto [uid, gid] = owner_ ? owner_() : std::pair<uid_t, gid_t>{getuid(), getgid()};
  return AttrOf(s, uid, gid);
}

// ---- remote helpers ----

std::pair<int, std::optional<proto::Stat>> FileSys::newNode(const std::string& path, uint32_t mode) {
  auto r = ftp_.NewNode(path, mode);
  const int status = mapped(r, r ? r->code : 0);
  if (status != 0) return {status, std::nullopt};
  return {status, std::move(r->stat)};
}

int FileSys::removeNode(const std::string& path, bool dir) {
  auto r = ftp_.RemoveNode(path, dir);
  return mapped(r, r ? *r : 0);
}

std::pair<int, uint64_t> FileSys::openNode(const std::string& path, bool dir) {
  auto r = ftp_.OpenNode(path, dir);
  if (!r) return {-errnoOf(r.error()), tovel::kNoInode};
  return {-toFuseErrCode(r->code), r->inode};
}

std::pair<int, std::optional<proto::Stat>> FileSys::getStat(const std::string& path, uint64_t inode) {
  auto r = ftp_.GetStat(path, inode);
  if (!r) return {-errnoOf(r.error()), std::nullopt};
  return {-toFuseErrCode(r->code), std::move(r->stat)};
}

int FileSys::release(uint64_t inode, bool dir) {
  if (dir) return 0;
  if (FilePtr gone = leaveTable(inode)) dropUnsent(gone, inode);
  // Nobody reads a release's answer (the host ignores it): it goes out in
  // order with later requests, and nothing waits for it.
  ftp_.ReleaseUnwaited(inode, false);
  return 0;
}

FilePtr FileSys::leaveTable(uint64_t inode) {
  std::unique_lock lk(openmapMu_);
  FilePtr gone = takeOpeningLocked(inode);
  // Seen by the final push until dropUnsent is done with it.
  if (gone) leaving_.emplace_back(inode, gone);
  return gone;
}

void FileSys::dropUnsent(const FilePtr& f, uint64_t inode) {
  bool keep = false;
  {
    auto lock = sync(*f);
    writer_.WaitForPushes(*f, lock);
    const size_t lost = f->wrBufLen();
    if (lost > 0 && holdUnsent_.load()) {
      keep = true;  // the final push tries again, or the end reports them
    } else if (lost > 0) {
      const int err = f->pushErr != 0 ? f->pushErr : EIO;
      VLOG("release of inode {}: {} written blocks could not be sent and are lost ({})", inode, lost,
           std::error_code(err, std::generic_category()).message());
      f->wrBuf.clear();
      f->pushErr = 0;
    }
  }
  if (keep) return;
  std::unique_lock lk(openmapMu_);
  std::erase_if(leaving_, [&](const auto& entry) { return entry.second == f; });
}

Records FileSys::openRecords(bool leaving) {
  std::shared_lock lk(openmapMu_);
  Records all(openmap_.begin(), openmap_.end());
  if (leaving) all.insert(all.end(), leaving_.begin(), leaving_.end());
  return all;
}

}  // namespace vorncli::filesys
