// Setting a file's size, shrinking or growing it, with or without an open
// handle: FileSys finds (or makes for the time of the call) the file's record,
// the Writer sends the truncation behind the file's pending pushes.
#include <algorithm>
#include <cstring>

#include "tovellib/trace.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/block_range.h"
#include "vorncli/filesys/content.h"
#include "vorncli/filesys/errors.h"
#include "vorncli/filesys/filesys.h"
#include "vorncli/filesys/writer.h"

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

  {
    auto lock = sync(*f);
    if (temporary) {
      f->numBlks = attrs->numblks();
      f->size = attrs->size();
    }
    status = writer_.Truncate(*f, lock, inode, newSize);
  }

  if (temporary) closeFile(inode);
  return status;
}

int Writer::Truncate(file_t& f, std::unique_lock<std::mutex>& lock, uint64_t inode, uint64_t newSize) {
  // Pending blocks first, or the truncation would be overtaken by them. When
  // they cannot be pushed the error also stays latched for their owner.
  Drain(f, lock, inode);
  if (f.wrBufLen() > 0) return -(f.pushErr != 0 ? f.pushErr : EIO);
  if (newSize == f.size) return 0;

  // The bytes between the old and the new end; only its first and last
  // pieces can be partial blocks.
  const bool shrink = newSize < f.size;
  const BlockParts parts = shrink ? ExplodeRange(newSize, f.size - newSize) : ExplodeRange(f.size, newSize - f.size);
  const uint64_t blkofst = parts.front().index;  // where old and new contents part

  // Shrinking sends the new last block when the cut falls inside it.
  // Growing sends its partial pieces: the old last block with zeros after
  // its bytes, and the new last block as zeros; whole blocks stay holes.
  std::vector<FileBlock> blocks;
  auto send = [&](const BlockPart& p, uint64_t length) {
    auto b = keptHead(f, inode, p.index, p.skip, length);
    if (b) blocks.push_back(FileBlock{p.index, std::move(*b)});
    return b.has_value();
  };
  if (shrink) {
    if (parts.front().skip != 0 && !send(parts.front(), parts.front().skip)) return -EIO;
  } else {
    for (const BlockPart& p : parts.Partial()) {
      if (!send(p, p.End())) return -EIO;
    }
  }

  f.rdBuf.Clear();
  f.fetches.Changed(blkofst, UINT64_MAX);
  const uint64_t numBlks = BlockCount(newSize);
  if (auto cut = ftp_.Truncate(inode, blkofst, blocks, numBlks, newSize); !cut) return -errnoOf(cut.error());
  f.size = newSize;
  f.numBlks = numBlks;
  return 0;
}

Result<std::string> Writer::keptHead(file_t& f, uint64_t inode, uint64_t index, uint64_t keep, uint64_t length) {
  std::string b(length, '\0');
  if (keep == 0) return b;
  auto got = reader_.Current(f, inode, index);
  if (!got) return std::unexpected(got.error());
  const std::string& old = **got;
  std::memcpy(b.data(), old.data(), std::min<uint64_t>({old.size(), keep, length}));
  return b;
}

}  // namespace vorncli::filesys
