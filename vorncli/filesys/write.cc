// Writing to an open file, pushing what was written, and closing.
#include <algorithm>
#include <cstring>
#include <limits>

#include "tovellib/log.h"
#include "tovellib/trace.h"
#include "vorncli/filesys/content.h"
#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys {

namespace {

// At most the first 4096 bytes of a block count as its contents.
uint64_t heldBytes(const Block& b) { return std::min<uint64_t>(b->size(), kBlockSize); }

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
    const char* src = buf.data();

    // Signed where a block index is compared with the current last block (-1 when
    // the file has no blocks); wrapping arithmetic keeps odd server values defined.
    const int64_t lastBlk = static_cast<int64_t>(f->numBlks - 1);
    const int64_t lastBlkLen = static_cast<int64_t>(f->size - static_cast<uint64_t>(lastBlk) * kBlockSize);
    const uint64_t endofst = from + len;
    const uint64_t blkofst = from / kBlockSize;
    const uint64_t endblkofst = (endofst - 1) / kBlockSize;
    const uint64_t startPos = from % kBlockSize;
    const uint64_t endPos = (endofst - 1) % kBlockSize + 1;
    uint64_t start = 0;

    auto readOld = [&](uint64_t index) -> Result<Block> {
      auto got = readFileBlocks(*f, path, fh, index, index, false);
      if (!got) return std::unexpected(got.error());
      return got->front();
    };
    // A zeroed block of size bytes that starts with the old block's bytes.
    auto rebuilt = [](const Block& old, uint64_t size) {
      std::string b(size, '\0');
      std::memcpy(b.data(), old->data(), std::min(heldBytes(old), size));
      return b;
    };

    std::vector<FileBlock> list;
    list.reserve(endblkofst - blkofst + 2);
    for (uint64_t i = blkofst; i <= endblkofst; ++i) {
      const auto signedI = static_cast<int64_t>(i);
      if (i == blkofst) {
        // A write that starts beyond a last block that is not full first fills
        // that block up with zeros; the blocks in between stay holes.
        if (lastBlk >= 0 && lastBlk < signedI && lastBlkLen < static_cast<int64_t>(kBlockSize)) {
          auto old = readOld(static_cast<uint64_t>(lastBlk));
          if (!old) return -EIO;
          list.push_back(FileBlock{static_cast<uint64_t>(lastBlk), rebuilt(*old, kBlockSize)});
        }
        if (endblkofst == blkofst) {
          std::string b;
          if (signedI > lastBlk) {
            b.assign(endPos, '\0');
            std::memcpy(b.data() + startPos, src, len);
          } else if (startPos == 0 && endPos == kBlockSize) {
            b.assign(src, kBlockSize);  // the whole block is replaced: its old bytes do not matter
          } else if (signedI != lastBlk || startPos != 0 || lastBlkLen > static_cast<int64_t>(endPos)) {
            auto old = readOld(i);
            if (!old) return -EIO;
            b = rebuilt(*old, std::max(heldBytes(*old), endPos));
            std::memcpy(b.data() + startPos, src, endPos - startPos);
          } else {
            b.assign(src, endPos);
          }
          list.push_back(FileBlock{i, std::move(b)});
          break;
        }
        std::string b;
        if (startPos != 0) {
          b.assign(kBlockSize, '\0');
          if (lastBlk >= 0 && signedI <= lastBlk) {
            auto old = readOld(i);
            if (!old) return -EIO;
            std::memcpy(b.data(), (*old)->data(), heldBytes(*old));
          }
          std::memcpy(b.data() + startPos, src, kBlockSize - startPos);
          start = kBlockSize - startPos;
        } else {
          b.assign(src, kBlockSize);
          start = kBlockSize;
        }
        list.push_back(FileBlock{i, std::move(b)});
      } else if (i == endblkofst && endPos < kBlockSize) {
        const char* tail = src + len - endPos;
        std::string b;
        if (signedI > lastBlk || (signedI == lastBlk && lastBlkLen <= static_cast<int64_t>(endPos))) {
          b.assign(tail, endPos);
        } else {
          auto old = readOld(i);
          if (!old) return -EIO;
          b = rebuilt(*old, std::max(heldBytes(*old), endPos));
          std::memcpy(b.data(), tail, endPos);
        }
        list.push_back(FileBlock{i, std::move(b)});
      } else {
        list.push_back(FileBlock{i, std::string(src + start, kBlockSize)});
        start += kBlockSize;
      }
    }

    // A read-ahead fetch under way would bring these blocks' older versions.
    f->fetches.Changed(list.front().offset, list.back().offset);
    writeFileBlocks(*f, fh, false, std::move(list));
    if (f->size < endofst) {
      f->size = endofst;
      f->numBlks = blockCountFor(endofst);
    }
    return static_cast<int>(len);
  }();
  return result;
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
