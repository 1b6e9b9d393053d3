// Writing to an open file, pushing what was written, and closing.
#include <algorithm>
#include <cstring>
#include <limits>

#include "tovellib/log.h"
#include "tovellib/trace.h"
#include "vorncli/filesys/block_range.h"
#include "vorncli/filesys/content.h"
#include "vorncli/filesys/filesys.h"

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

int FileSys::Write(const std::string& path, std::span<const char> buf, int64_t ofst, uint64_t fh) {
  int result = 0;
  auto tr = VTRACE(kTraceScope, path, ofst, fh);
  tr.Results(result);

  result = [&]() -> int {
    auto [f, found] = getFile(fh);
    if (!found) return -EIO;
    if (ofst < 0) return -EINVAL;
    if (buf.empty()) return 0;
    auto lock = sync(*f);
    waitForRoom(*f, lock);
    // After a refused push the buffer holds blocks the server does not have:
    // this write pushes them again first, and its own bytes are not taken
    // while they still fail.
    if (f->pushErr != 0) {
      drainPushes(*f, lock, fh);
      if (int err = f->takePushErr()) return -err;
    }

    // The answer is a byte count in an int; a larger buffer is written up to
    // that, and no further than the largest file (EFBIG at that size).
    const uint64_t from = static_cast<uint64_t>(ofst);
    if (from >= kMaxFileBytes) return -EFBIG;
    const uint64_t len =
        std::min<uint64_t>({buf.size(), uint64_t(std::numeric_limits<int>::max()), kMaxFileBytes - from});
    auto blocks = writtenBlocks(*f, path, fh, from, buf.first(len));
    if (!blocks) return -EIO;

    // A read-ahead fetch under way would bring these blocks' older versions.
    f->fetches.Changed(blocks->front().offset, blocks->back().offset);
    writeFileBlocks(*f, fh, false, std::move(*blocks));
    if (f->size < from + len) {
      f->size = from + len;
      f->numBlks = BlockCount(from + len);
    }
    return static_cast<int>(len);
  }();
  return result;
}

Result<std::vector<FileBlock>> FileSys::writtenBlocks(file_t& f, const std::string& path, uint64_t inode,
                                                      uint64_t from, std::span<const char> bytes) {
  const FileEnd end(f);
  const BlockParts parts = ExplodeRange(from, bytes.size());
  auto readOld = [&](uint64_t index) -> Result<Block> {
    auto got = readFileBlocks(f, path, inode, index, index, false);
    if (!got) return std::unexpected(got.error());
    return got->front();
  };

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

int FileSys::pushAndSync(const std::string& path, uint64_t fh, bool durable) {
  auto [f, found] = getFile(fh);
  if (!found) return -EIO;
  auto lock = sync(*f);
  drainPushes(*f, lock, fh);
  // An error still latched here is answered, once; the blocks it refused
  // stay pending for the next push.
  if (int err = f->takePushErr()) return -err;
  if (!durable) return 0;
  if (auto synced = ftp_.Flush(fh); !synced) return -errnoOf(synced.error());
  return 0;
}

int FileSys::Flush(const std::string& path, uint64_t fh) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, fh);
  tr.Results(status);
  // close(2) answers what this answers: every byte written through the file
  // has been stored by the server once its pushes are answered. Making it
  // durable on the server's disk is fsync's (an answered change already
  // survives a crash of the server process). With nothing pending this sends
  // nothing.
  status = pushAndSync(path, fh, false);
  return status;
}

int FileSys::Fsync(const std::string& path, bool datasync, uint64_t fh) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, datasync, fh);
  tr.Results(status);
  // The server's Flush makes the file's data and attributes durable together,
  // so fdatasync costs the same as fsync.
  status = pushAndSync(path, fh, true);
  return status;
}

int FileSys::Release(const std::string& path, uint64_t fh) {
  int status = 0;
  auto tr = VTRACE(kTraceScope, path, fh);
  tr.Results(status);

  // Blocks can still be pending here when they were written after the last
  // flush (pages of a memory mapping written back after close, for one), or
  // when the flush could not push them. They get one more push before the
  // opening is handed back. The host ignores this answer; what the last
  // opening still cannot push is dropped with a log line (release), while
  // other openings keep the blocks and the latched error for their own flush.
  int pushStatus = 0;
  if (auto [f, found] = getFile(fh); found) {
    auto lock = sync(*f);
    drainPushes(*f, lock, fh);
    if (f->wrBufLen() > 0) pushStatus = -(f->pushErr != 0 ? f->pushErr : EIO);
  }
  status = release(fh, false);
  if (pushStatus != 0 && status == 0) status = pushStatus;
  return status;
}

}  // namespace vorncli::filesys
