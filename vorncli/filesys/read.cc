// Reading from an open file: FileSys::Read finds the record, the Reader
// gathers the blocks and copies the bytes out.
#include <algorithm>
#include <cstring>
#include <limits>

#include "tovellib/trace.h"
#include "vorncli/filesys/content.h"
#include "vorncli/filesys/filesys.h"
#include "vorncli/filesys/reader.h"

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

Reader::Reader(tovelcli::RemoteOps& ftp, Workers& workers, size_t aheadWindows, size_t aheadSlots)
    : ftp_(ftp), workers_(workers), aheadWindows_(aheadWindows), aheadSlots_(aheadSlots) {}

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
    return reader_.Read(*f, lock, fh, buf, static_cast<uint64_t>(ofst));
  }();
  return result;
}

int Reader::Read(file_t& f, std::unique_lock<std::mutex>& lock, uint64_t inode, std::span<char> buf,
                 uint64_t from) {
  // The answer is a byte count in an int; a larger buffer is filled up to that.
  const uint64_t len = std::min<uint64_t>(buf.size(), std::numeric_limits<int>::max());
  const uint64_t blkofst = from / kBlockSize;
  uint64_t endblkofst = (from + len - 1) / kBlockSize;
  // Blocks that a fetch ahead is bringing are waited for rather than asked
  // for again. The wait lets go of the file lock, so the file's size is
  // looked at only after it.
  while (f.numBlks != 0 && awaitsFetch(f, blkofst, std::min(endblkofst, f.numBlks - 1))) f.settled.wait(lock);
  std::vector<Block> got;
  if (f.numBlks != 0) {
    if (endblkofst >= f.numBlks) endblkofst = f.numBlks - 1;
    auto gathered = blocks(f, inode, blkofst, endblkofst, true);
    if (!gathered) return -EIO;
    got = std::move(*gathered);
    fetchAhead(f, inode);
  }

  // The blocks laid end to end hold (count - 1) * 4096 bytes plus the last one's.
  uint64_t total = 0;
  if (!got.empty()) total = (got.size() - 1) * kBlockSize + std::min<uint64_t>(got.back()->size(), kBlockSize);
  const uint64_t start = from - blkofst * kBlockSize;
  const uint64_t end = std::min(total, start + len);
  if (end < start) return 0;
  const uint64_t n = std::min(len, end - start);
  copyFromBlocks(got, start, n, buf.data());
  return static_cast<int>(n);
}

}  // namespace vorncli::filesys
