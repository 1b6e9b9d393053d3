// A write laid over the blocks it touches: the pieces of the written range
// (block_range.h), each patched into its block's old bytes where those are
// kept, then taken into the write-back buffer.
#include <algorithm>
#include <cstring>
#include <limits>

#include "vorncli/filesys/block_range.h"
#include "vorncli/filesys/content.h"
#include "vorncli/filesys/writer.h"

namespace vorncli::filesys {

namespace {

// At most the first 4096 bytes of a block count as its contents.
uint64_t heldBytes(const Block& b) { return std::min<uint64_t>(b->size(), kBlockSize); }

// A zeroed block of size bytes that starts with the old block's bytes.
std::string rebuilt(const Block& old, uint64_t size) {
  std::string b(size, '\0');
  std::memcpy(b.data(), old->data(), std::min(heldBytes(old), size));
  return b;
}

// The end of the file as its record knows it: the index of the last block (-1
// when there is none) and that block's length. Signed, with wrapping
// arithmetic, so that a block count and a size that do not agree (a server
// may answer both) still give defined comparisons.
struct FileEnd {
  int64_t lastBlk;
  int64_t lastLen;

  explicit FileEnd(const file_t& f)
      : lastBlk(static_cast<int64_t>(f.numBlks - 1)),
        lastLen(static_cast<int64_t>(f.size - static_cast<uint64_t>(lastBlk) * kBlockSize)) {}

  bool beyond(uint64_t index) const { return static_cast<int64_t>(index) > lastBlk; }
  // The last block is partial: a write beyond it first fills it with zeros.
  bool partialBefore(uint64_t index) const { return lastBlk >= 0 && beyond(index) && lastLen < int64_t(kBlockSize); }
};

// A written piece needs its block's old bytes unless the block is new (past
// the file's last block), the piece covers the whole block, or the piece
// starts the last block and reaches at least as far as its old length.
bool keepsOldBytes(const BlockPart& p, const FileEnd& end) {
  if (end.beyond(p.index) || p.Whole()) return false;
  const bool coversLast = static_cast<int64_t>(p.index) == end.lastBlk && p.skip == 0 &&
                          end.lastLen <= static_cast<int64_t>(p.End());
  return !coversLast;
}

// The block's new bytes: the old ones (when kept; a longer old block keeps
// its length) or zeros before the piece, then the piece's bytes from src.
std::string patched(const Block* old, const BlockPart& p, const char* src) {
  if (old == nullptr && p.skip == 0) return std::string(src, p.length);
  std::string b = old != nullptr ? rebuilt(*old, std::max(heldBytes(*old), p.End())) : std::string(p.End(), '\0');
  std::memcpy(b.data() + p.skip, src, p.length);
  return b;
}

}  // namespace

Writer::Writer(tovelcli::RemoteOps& ftp, Workers& workers, Reader& reader, Clock clock, size_t windowBytes,
               size_t totalBytes)
    : ftp_(ftp),
      workers_(workers),
      reader_(reader),
      clock_(std::move(clock)),
      budget_(totalBytes),
      windowBytes_(windowBytes) {}

int Writer::Write(file_t& f, std::unique_lock<std::mutex>& lock, uint64_t inode, uint64_t from,
                  std::span<const char> bytes) {
  waitForRoom(f, lock);
  // After a refused push the buffer holds blocks the server does not have:
  // this write pushes them again first, and its own bytes are not taken
  // while they still fail.
  if (f.pushErr != 0) {
    Drain(f, lock, inode);
    if (int err = f.takePushErr()) return -err;
  }

  // The answer is a byte count in an int; a larger buffer is written up to
  // that, and no further than the largest file (EFBIG at that size).
  if (from >= kMaxFileBytes) return -EFBIG;
  const uint64_t len =
      std::min<uint64_t>({bytes.size(), uint64_t(std::numeric_limits<int>::max()), kMaxFileBytes - from});
  auto blocks = writtenBlocks(f, inode, from, bytes.first(len));
  if (!blocks) return -EIO;

  // A read-ahead fetch under way would bring these blocks' older versions.
  f.fetches.Changed(blocks->front().offset, blocks->back().offset);
  take(f, inode, std::move(*blocks));
  if (f.size < from + len) {
    f.size = from + len;
    f.numBlks = BlockCount(from + len);
  }
  return static_cast<int>(len);
}

Result<std::vector<FileBlock>> Writer::writtenBlocks(file_t& f, uint64_t inode, uint64_t from,
                                                     std::span<const char> bytes) {
  const FileEnd end(f);
  const BlockParts parts = ExplodeRange(from, bytes.size());
  auto readOld = [&](uint64_t index) { return reader_.Current(f, inode, index); };

  std::vector<FileBlock> list;
  list.reserve(parts.size() + 1);
  // A write that starts beyond a last block that is not full first fills
  // that block up with zeros; the blocks in between stay holes.
  if (end.partialBefore(parts.front().index)) {
    const auto last = static_cast<uint64_t>(end.lastBlk);
    auto old = readOld(last);
    if (!old) return std::unexpected(old.error());
    list.push_back(FileBlock{last, rebuilt(*old, kBlockSize)});
  }
  const char* src = bytes.data();
  for (const BlockPart p : parts) {
    Block old;
    if (keepsOldBytes(p, end)) {
      auto got = readOld(p.index);
      if (!got) return std::unexpected(got.error());
      old = std::move(*got);
    }
    list.push_back(FileBlock{p.index, patched(old ? &old : nullptr, p, src)});
    src += p.length;
  }
  return list;
}

}  // namespace vorncli::filesys
