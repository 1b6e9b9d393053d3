// Directory handles and listings. An open directory keeps the listing of its
// first read (and of every read from the start again), and each entry is
// filled with its position in that listing, so a reader that resumes at a
// position (the kernel's next read, seekdir to a telldir value) gets the same
// following entry, a position past the end gets the end of the directory, and
// entries that change between two reads of one handle appear at most once.
#include "tovellib/trace.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/filesys.h"
#include "vorncli/metacache/paths.h"

namespace vorncli::filesys {

namespace {

const std::string kDot = ".";
const std::string kDotDot = "..";

}  // namespace

std::pair<int, uint64_t> FileSys::Opendir(const std::string& path) {
  int status = 0;
  uint64_t handle = tovel::kNoInode;
  auto tr = VTRACE(kTraceScope, path);
  tr.Results(status, handle);
  auto [opened, inode] = openNode(path, true);
  status = opened;
  if (status != 0) return {status, handle};
  auto dir = std::make_shared<dir_t>();
  dir->inode = inode;
  std::lock_guard lk(dirmapMu_);
  handle = nextDirHandle_++;
  dirmap_.emplace(handle, std::move(dir));
  return {status, handle};
}

int FileSys::Readdir(const std::string& path, const DirFiller& fill, int64_t offset, uint64_t fh) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, offset, fh);
  tr.Results(status);

  std::shared_ptr<dir_t> dir;
  {
    std::lock_guard lk(dirmapMu_);
    if (auto it = dirmap_.find(fh); it != dirmap_.end()) dir = it->second;
  }
  if (!dir) return status = -EBADF;
  std::lock_guard lock(dir->mu);

  if (offset == 0 || !dir->loaded) {
    auto r = ftp_.Readdir(path, dir->inode);
    status = mapped(r, r ? r->code : 0);
    if (status != 0) return status;
    dir->self = std::move(r->stat);
    dir->nodes = std::move(r->nodes);
    // ".." carries its attributes too when they are at hand (the parent was
    // looked up on the way here); without them it is filled by name alone.
    dir->parent.reset();
    if (path == "/") {
      dir->parent = dir->self;
    } else if (auto [code, st] = getStat(std::string(metacache::paths::Parent(path)), tovel::kNoInode); code == 0) {
      dir->parent = std::move(st);
    }
    dir->loaded = true;
  }

  // Positions: 0 is ".", 1 is "..", then the nodes in the server's order. Each
  // entry is filled with the position of the one after it.
  const uint64_t total = dir->nodes.size() + 2;
  Attr attr;
  for (uint64_t i = offset < 0 ? total : static_cast<uint64_t>(offset); i < total; ++i) {
    const std::string& name = i == 0 ? kDot : i == 1 ? kDotDot : dir->nodes[i - 2].name();
    const proto::Stat* stat = i == 0   ? (dir->self ? &*dir->self : nullptr)
                              : i == 1 ? (dir->parent ? &*dir->parent : nullptr)
                                       : &dir->nodes[i - 2].stat();
    if (stat != nullptr) attr = attrOf(*stat);
    if (!fill(name, stat != nullptr ? &attr : nullptr, static_cast<int64_t>(i + 1))) break;
  }
  return status = 0;
}

int FileSys::Releasedir(const std::string& path, uint64_t fh) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, fh);
  tr.Results(status);
  // Directories are never released on the server: only the handle goes.
  std::lock_guard lk(dirmapMu_);
  dirmap_.erase(fh);
  return status;
}

}  // namespace vorncli::filesys
