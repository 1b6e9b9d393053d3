// The block buffers of an open file: the gatherer (readFileBlocks) and the
// pusher (writeFileBlocks). Both run only under the record's file lock.
#include <utility>

#include "vorncli/filesys/content.h"
#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys {

namespace {

constexpr uint64_t kReadAheadBlocks = 128;  // one cached read on the read path
constexpr size_t kPushThreshold = 128;      // pending blocks beyond this are pushed

// Takes ownership of a block's bytes without copying them. A block never holds
// more than 4096 bytes: anything a server adds beyond that would belong to the
// next block, so it is cut off here rather than shifting later bytes.
Block toBlock(std::string&& data) {
  if (data.size() > kBlockSize) data.resize(kBlockSize);
  return std::make_shared<const std::string>(std::move(data));
}

}  // namespace

const Block& emptyBlock() {
  static const Block empty = std::make_shared<const std::string>();
  return empty;
}

Result<std::vector<Block>> FileSys::readFileBlocks(file_t& f, const std::string& path, uint64_t inode,
                                                   uint64_t blkofst, uint64_t endblkofst, bool readonly) {
  std::vector<Block> out;
  if (blkofst > endblkofst) return out;
  const uint64_t want = endblkofst - blkofst + 1;
  out.reserve(want);
  for (uint64_t n = 0; n < want; ++n) {
    const uint64_t i = blkofst + n;
    if (auto pending = f.wrBuf.find(i); pending != f.wrBuf.end()) {
      out.push_back(pending->second);
      continue;
    }
    if (const Block* cached = f.rdBuf.Get(i)) {
      out.push_back(*cached);
      continue;
    }
    const uint64_t count = readonly ? kReadAheadBlocks : 1;
    auto fetched = readonly ? ftp_.CachedRead(inode, i, count) : ftp_.Read(inode, i, count);
    if (!fetched) return std::unexpected(fetched.error());

    // Walk the window: returned blocks by position, holes for indices inside
    // the file that the server does not hold, nothing past the file's end.
    std::vector<FileBlock>& got = *fetched;
    size_t j = 0;
    for (uint64_t w = 0; w < count; ++w) {
      const uint64_t k = i + w;
      if (k < i) break;  // no block index lies past 2^64 - 1
      if (j < got.size() && got[j].offset == k) {
        f.rdBuf.AddIfAbsent(k, toBlock(std::move(got[j].data)));
        ++j;
      } else if (k >= f.numBlks) {
        break;
      } else {
        f.rdBuf.AddIfAbsent(k, HOLE());
      }
    }
    const Block* taken = f.rdBuf.Get(i);
    out.push_back(taken != nullptr ? *taken : emptyBlock());
  }
  return out;
}

Result<void> FileSys::writeFileBlocks(file_t& f, const std::string& path, uint64_t inode, bool force,
                                      std::vector<FileBlock> blocks) {
  const size_t pending = f.wrBufLen();
  if (pending > 0 && (force || pending > kPushThreshold || f.wrBufDead())) {
    std::vector<FileBlock> push = f.wrBufPop();
    auto sent = ftp_.Write(inode, push);
    if (!sent) return std::unexpected(sent.error());  // the buffer keeps its blocks
    f.wrBufClear();
  }
  for (FileBlock& b : blocks) {
    Block data = toBlock(std::move(b.data));
    if (f.rdBuf.Contains(b.offset)) f.rdBuf.Add(b.offset, data);
    f.wrBuf.insert_or_assign(b.offset, std::move(data));
  }
  return {};
}

}  // namespace vorncli::filesys
