// Opening a regular file and reading from it.
#include <algorithm>
#include <cstring>
#include <limits>

#include "tovellib/time_convert.h"
#include "tovellib/trace.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/content.h"
#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys {

namespace {

// Copies bytes [start, start + n) of the blocks laid end to end into dst. Block
// b of the list covers bytes b * 4096 onwards; a block shorter than 4096 bytes
// that is followed by another one reads as zeros up to 4096, so every byte comes
// from its own offset.
void copyFromBlocks(const std::vector<Block>& blocks, uint64_t start, uint64_t n, char* dst) {
  while (n > 0) {
    const std::string& b = *blocks[start / kBlockSize];
    const uint64_t within = start % kBlockSize;
    const uint64_t chunk = std::min(n, kBlockSize - within);
    const uint64_t have = within < b.size() ? std::min<uint64_t>(chunk, b.size() - within) : 0;
    if (have > 0) std::memcpy(dst, b.data() + within, have);
    if (have < chunk) std::memset(dst + have, 0, chunk - have);
    dst += chunk;
    start += chunk;
    n -= chunk;
  }
}

}  // namespace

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
    drainPushes(*f, lock, inode);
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

int FileSys::Read(const std::string& path, std::span<char> buf, int64_t ofst, uint64_t fh) {
  int result = 0;
  auto tr = VTRACE(kTraceScope, path, ofst, fh);
  tr.Results(result);

  result = [&]() -> int {
    auto [f, found] = getFile(fh);
    if (!found) return -EIO;
    if (ofst < 0) return -EINVAL;
    if (buf.empty()) return 0;
    auto lock = sync(*f);

    // The answer is a byte count in an int; a larger buffer is filled up to that.
    const uint64_t len = std::min<uint64_t>(buf.size(), std::numeric_limits<int>::max());
    const uint64_t from = static_cast<uint64_t>(ofst);
    const uint64_t blkofst = from / kBlockSize;
    uint64_t endblkofst = (from + len - 1) / kBlockSize;
    // Blocks that a fetch ahead is bringing are waited for rather than asked
    // for again. The wait lets go of the file lock, so the file's size is
    // looked at only after it.
    while (f->numBlks != 0 && awaitsFetch(*f, blkofst, std::min(endblkofst, f->numBlks - 1))) f->settled.wait(lock);
    std::vector<Block> blocks;
    if (f->numBlks != 0) {
      if (endblkofst >= f->numBlks) endblkofst = f->numBlks - 1;
      auto got = readFileBlocks(*f, path, fh, blkofst, endblkofst, true);
      if (!got) return -EIO;
      blocks = std::move(*got);
      fetchAhead(f, fh);
    }

    // The blocks laid end to end hold (count - 1) * 4096 bytes plus the last one's.
    uint64_t total = 0;
    if (!blocks.empty()) {
      total = (blocks.size() - 1) * kBlockSize + std::min<uint64_t>(blocks.back()->size(), kBlockSize);
    }
    const uint64_t start = from - blkofst * kBlockSize;
    const uint64_t end = std::min(total, start + len);
    if (end < start) return 0;
    const uint64_t n = std::min(len, end - start);
    copyFromBlocks(blocks, start, n, buf.data());
    return static_cast<int>(n);
  }();
  return result;
}

}  // namespace vorncli::filesys
