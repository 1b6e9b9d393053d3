// Setting a file's size, shrinking or growing it, with or without an open handle.
#include <algorithm>
#include <cstring>

#include "tovellib/trace.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/content.h"
#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys {

int FileSys::Truncate(const std::string& path, int64_t size, uint64_t fh) {
  int status = 0;
  uint64_t inode = fh;
  auto tr = VTRACE(kTraceScope, path, size, fh);
  tr.Results(status, inode);

  if (size < 0) {
    status = -EINVAL;
    return status;
  }
  const auto newSize = static_cast<uint64_t>(size);

  std::optional<proto::Stat> attrs;
  if (!tovel::ValidateInode(fh)) {
    auto [got, st] = getStat(path, fh);
    if (!st) {
      status = got;
      return status;
    }
    inode = st->inode();
    attrs = std::move(st);
  }

  // A file that is not open here gets a record for the time of this truncation.
  auto [f, found] = getFile(inode);
  const bool temporary = !found;
  if (temporary) {
    f = openFile(inode);
    if (!attrs) {
      auto [got, st] = getStat(path, inode);
      if (!st) {
        closeFile(inode);
        status = got;
        return status;
      }
      attrs = std::move(st);
    }
  }

  status = [&]() -> int {
    auto lock = sync(*f);
    if (temporary) {
      f->numBlks = attrs->numblks();
      f->size = attrs->size();
    }
    // Pending blocks first, or the truncation would be overtaken by them. When
    // they cannot be pushed the error also stays latched for their owner.
    drainPushes(*f, lock, inode);
    if (f->wrBufLen() > 0) return -(f->pushErr != 0 ? f->pushErr : EIO);
    if (newSize == f->size) return 0;

    const bool shrink = newSize < f->size;
    const uint64_t ssize = std::min(newSize, f->size);
    const uint64_t blkofst = ssize / kBlockSize;
    const uint64_t sofst = ssize % kBlockSize;
    const uint64_t eofst = newSize % kBlockSize;

    // The first sofst bytes of the block where old and new contents part, in a
    // zeroed block of length bytes. A server block shorter than sofst counts its
    // missing bytes as zeros.
    auto keptHead = [&](uint64_t length) -> Result<std::string> {
      std::string b(length, '\0');
      if (sofst == 0) return b;
      auto got = readFileBlocks(*f, path, inode, blkofst, blkofst, false);
      if (!got) return std::unexpected(got.error());
      const std::string& old = *got->front();
      std::memcpy(b.data(), old.data(), std::min<uint64_t>({old.size(), sofst, length}));
      return b;
    };

    std::vector<FileBlock> blocks;
    if (shrink) {
      if (sofst != 0) {
        auto b = keptHead(sofst);
        if (!b) return -EIO;
        blocks.push_back(FileBlock{blkofst, std::move(*b)});
      }
    } else {
      const uint64_t e = newSize / kBlockSize;
      if (e == blkofst) {
        auto b = keptHead(eofst);
        if (!b) return -EIO;
        blocks.push_back(FileBlock{blkofst, std::move(*b)});
      } else {
        if (sofst != 0) {
          auto b = keptHead(kBlockSize);
          if (!b) return -EIO;
          blocks.push_back(FileBlock{blkofst, std::move(*b)});
        }
        if (eofst != 0) blocks.push_back(FileBlock{e, std::string(eofst, '\0')});
      }
    }

    f->rdBuf.Clear();
    f->fetches.Changed(blkofst, UINT64_MAX);
    const uint64_t numBlks = blockCountFor(newSize);
    if (auto cut = ftp_.Truncate(inode, blkofst, blocks, numBlks, newSize); !cut) return -errnoOf(cut.error());
    f->size = newSize;
    f->numBlks = numBlks;
    return 0;
  }();

  if (temporary) closeFile(inode);
  return status;
}

}  // namespace vorncli::filesys
