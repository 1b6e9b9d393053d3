// The block buffers of an open file: the gatherer (readFileBlocks), the
// pusher (writeFileBlocks), and the idle pusher's round over all open files.
// The first two run only under the record's file lock.
#include <utility>

#include "vorncli/filesys/content.h"
#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys {

namespace {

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
  if (readonly) f.readAhead.Begin(blkofst, endblkofst);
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
    // The read path follows the read-ahead; a write's or truncation's partial
    // block takes just that block.
    const uint64_t count = readonly ? f.readAhead.Fetch(i, i < f.numBlks ? f.numBlks - i : 0) : 1;
    auto fetched = readonly ? ftp_.CachedRead(inode, i, count) : ftp_.Read(inode, i, count);
    if (!fetched) return std::unexpected(fetched.error());

    // Walk the window: returned blocks by position, holes for indices inside
    // the file that the server does not hold, nothing past the file's end.
    std::vector<FileBlock>& got = *fetched;
    size_t j = 0;
    for (uint64_t w = 0; w < count; ++w) {
      const uint64_t k = i + w;
      if (k < i) break;  // no block index lies past 2^64 - 1
      // A block still pending here (its push failed) is newer than anything the
      // server holds: the server's version must not enter the read cache, where
      // it would outlive the pending one once that is pushed.
      const bool pending = f.wrBuf.contains(k);
      if (j < got.size() && got[j].offset == k) {
        if (!pending) f.rdBuf.AddIfAbsent(k, toBlock(std::move(got[j].data)));
        ++j;
      } else if (k >= f.numBlks) {
        break;
      } else if (!pending) {
        f.rdBuf.AddIfAbsent(k, HOLE());
      }
    }
    const Block* taken = f.rdBuf.Get(i);
    out.push_back(taken != nullptr ? *taken : emptyBlock());
  }
  // The blocks in out stay alive whatever the budget evicts.
  if (f.budget != nullptr) f.budget->Settle(f);
  return out;
}

Result<void> FileSys::writeFileBlocks(file_t& f, const std::string& path, uint64_t inode, bool force,
                                      std::vector<FileBlock> blocks) {
  const size_t pending = f.wrBufLen();
  if (pending > 0 && (force || pending > kPushThreshold || f.wrBufDead(clockNow()))) {
    std::vector<FileBlock> push = f.wrBufPop();
    auto sent = ftp_.Write(inode, push);
    if (!sent) {
      // The buffer keeps its blocks for the next push; the error waits on the
      // record for the caller that owns the data.
      f.pushErr = errnoOf(sent.error());
      return std::unexpected(sent.error());
    }
    f.wrBufClear(clockNow());
    f.pushErr = 0;  // every block refused before has now been stored
  }
  for (FileBlock& b : blocks) {
    Block data = toBlock(std::move(b.data));
    if (f.rdBuf.Contains(b.offset)) f.rdBuf.Add(b.offset, data);
    f.wrBuf.insert_or_assign(b.offset, std::move(data));
  }
  return {};
}

void FileSys::pushIdle(TimePoint at) {
  std::vector<std::pair<uint64_t, FilePtr>> open;
  {
    std::shared_lock lk(openmapMu_);
    open.reserve(openmap_.size());
    for (const auto& [inode, f] : openmap_) open.emplace_back(inode, f);
  }
  for (const auto& [inode, f] : open) {
    std::unique_lock lock(f->mu, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    if (f->wrBufLen() == 0 || !f->wrBufDead(at)) continue;
    // A failed push is retried by the file's next write, fsync, flush or
    // close at once; the idle pusher itself tries again a push delay later.
    if (!writeFileBlocks(*f, {}, inode, true, {})) f->wrBufDeadline = at + kPushDelay;
  }
}

}  // namespace vorncli::filesys
