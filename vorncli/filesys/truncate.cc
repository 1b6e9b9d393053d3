// Setting a file's size, shrinking or growing it, with or without an open handle.
#include <algorithm>
#include <cstring>

#include "tovellib/trace.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/block_range.h"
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
    writer_.Drain(*f, lock, inode);
    if (f->wrBufLen() > 0) return -(f->pushErr != 0 ? f->pushErr : EIO);
    if (newSize == f->size) return 0;

    // The bytes between the old and the new end; only its first and last
    // pieces can be partial blocks.
    const bool shrink = newSize < f->size;
    const BlockParts parts =
        shrink ? ExplodeRange(newSize, f->size - newSize) : ExplodeRange(f->size, newSize - f->size);
    const uint64_t blkofst = parts.front().index;  // where old and new contents part

    // Block index as length zeroed bytes that start with the first keep bytes
    // of its old version. A server block shorter than keep counts its missing
    // bytes as zeros.
    auto keptHead = [&](uint64_t index, uint64_t keep, uint64_t length) -> Result<FileBlock> {
      std::string b(length, '\0');
      if (keep == 0) return FileBlock{index, std::move(b)};
      auto got = reader_.Current(*f, inode, index);
      if (!got) return std::unexpected(got.error());
      const std::string& old = **got;
      std::memcpy(b.data(), old.data(), std::min<uint64_t>({old.size(), keep, length}));
      return FileBlock{index, std::move(b)};
    };

    // Shrinking sends the new last block when the cut falls inside it.
    // Growing sends its partial pieces: the old last block with zeros after
    // its bytes, and the new last block as zeros; whole blocks stay holes.
    std::vector<FileBlock> blocks;
    auto send = [&](const BlockPart& p, uint64_t length) {
      auto b = keptHead(p.index, p.skip, length);
      if (b) blocks.push_back(std::move(*b));
      return b.has_value();
    };
    if (shrink) {
      if (parts.front().skip != 0 && !send(parts.front(), parts.front().skip)) return -EIO;
    } else {
      for (const BlockPart& p : parts.Partial()) {
        if (!send(p, p.End())) return -EIO;
      }
    }

    f->rdBuf.Clear();
    f->fetches.Changed(blkofst, UINT64_MAX);
    const uint64_t numBlks = BlockCount(newSize);
    if (auto cut = ftp_.Truncate(inode, blkofst, blocks, numBlks, newSize); !cut) return -errnoOf(cut.error());
    f->size = newSize;
    f->numBlks = numBlks;
    return 0;
  }();

  if (temporary) closeFile(inode);
  return status;
}

}  // namespace vorncli::filesys
