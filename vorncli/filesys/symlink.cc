// Symbolic links: a node of the link type whose target is the node's one
// block of data, so that the target is sealed and stored like file contents
// and the server never sees it; the node's size is the target's length.
//
// Making a link is two requests, the node and then its block. Should the
// second never arrive (a crash, a lost connection), the node is left with
// size 0: no target of symlink(2) is empty, so Readlink answers EIO for it
// rather than an empty target, and the user can remove it. A refused block
// takes the node away again.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "tovellib/trace.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys {

namespace {

// The longest target: PATH_MAX less its terminating NUL, and within one block.
constexpr size_t kMaxTarget = 4095;
static_assert(kMaxTarget < kBlockSize);

// Links carry every permission bit, as on every local file system: only the
// target's own permissions count.
constexpr uint32_t kLinkMode = S_IFLNK | 0777;

}  // namespace

int FileSys::Symlink(const std::string& target, const std::string& linkpath) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, target, linkpath);
  tr.Results(status);

  if (target.empty()) return status = -ENOENT;
  if (target.size() > kMaxTarget) return status = -ENAMETOOLONG;

  // A server that does not keep links refuses the type with EPERM.
  auto [made, stat] = newNode(linkpath, kLinkMode);
  if (made != 0) return status = made;
  uint64_t inode = stat ? stat->inode() : 0;
  if (!tovel::ValidateInode(inode)) {  // a server that does not send the new node's attributes
    auto [code, found] = getStat(linkpath, tovel::kNoInode);
    if (code != 0 || !found || !tovel::ValidateInode(found->inode())) return status = code != 0 ? code : -EIO;
    inode = found->inode();
  }

  std::vector<FileBlock> blocks{FileBlock{0, target}};
  if (auto w = ftp_.Write(inode, blocks); !w) {
    removeNode(linkpath, false);  // best effort: a link without its target only answers EIO
    return status = -errnoOf(w.error());
  }
  return status = 0;
}

int FileSys::Readlink(const std::string& path, std::span<char> buf) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path);
  tr.Results(status);

  if (buf.empty()) return status = -EINVAL;
  auto [code, stat] = getStat(path, tovel::kNoInode);
  if (code != 0) return status = code;
  if (!stat) return status = -EIO;
  if ((stat->mode() & S_IFMT) != S_IFLNK) return status = -EINVAL;
  // Size 0: the link's target never reached the server (see above).
  const uint64_t size = stat->size();
  if (size == 0 || size > kMaxTarget) return status = -EIO;

  auto r = ftp_.Read(stat->inode(), 0, 1);
  if (!r) return status = -errnoOf(r.error());
  if (r->empty() || r->front().offset != 0 || r->front().data.size() < size) return status = -EIO;
  const std::string& target = r->front().data;

  // Cut to the buffer and always ended by a NUL, as the host expects.
  const size_t n = std::min<size_t>(size, buf.size() - 1);
  std::memcpy(buf.data(), target.data(), n);
  buf[n] = '\0';
  return status = 0;
}

}  // namespace vorncli::filesys
