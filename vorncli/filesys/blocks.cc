// The gatherer of an open file's blocks (Reader::blocks): pending, in
// flight, cached or fetched; runs only under the record's file lock.
#include <utility>

#include "vorncli/filesys/content.h"
#include "vorncli/filesys/reader.h"

namespace vorncli::filesys {

Block toBlock(std::string&& data) {
  if (data.size() > kBlockSize) data.resize(kBlockSize);
  return std::make_shared<const std::string>(std::move(data));
}

const Block& emptyBlock() {
  static const Block empty = std::make_shared<const std::string>();
  return empty;
}

void enterWindow(file_t& f, uint64_t first, uint64_t count, std::vector<FileBlock>& got) {
  size_t j = 0;
  for (uint64_t w = 0; w < count; ++w) {
    const uint64_t k = first + w;
    if (k < first) break;  // no block index lies past 2^64 - 1
    // A block still pending here (not pushed, or its push not yet answered)
    // is newer than anything the server holds: the server's version must not
    // enter the read cache, where it would outlive the pending one.
    const bool pending = writtenHere(f, k);
    if (j < got.size() && got[j].offset == k) {
      if (!pending) f.rdBuf.AddIfAbsent(k, toBlock(std::move(got[j].data)));
      ++j;
    } else if (k >= f.numBlks) {
      break;
    } else if (!pending) {
      f.rdBuf.AddIfAbsent(k, HOLE());
    }
  }
}

Result<Block> Reader::Current(file_t& f, uint64_t inode, uint64_t index) {
  auto got = blocks(f, inode, index, index, false);
  if (!got) return std::unexpected(got.error());
  return got->front();
}

Result<std::vector<Block>> Reader::blocks(file_t& f, uint64_t inode, uint64_t blkofst, uint64_t endblkofst,
                                          bool streamRead) {
  std::vector<Block> out;
  if (blkofst > endblkofst) return out;
  const uint64_t want = endblkofst - blkofst + 1;
  out.reserve(want);
  if (streamRead) f.readAhead.Begin(blkofst, endblkofst);
  // A sequential reader takes cached blocks without making them the most
  // recently used: the blocks fetched ahead of it, entered later, stay more
  // recent than those it has read, and so are evicted last.
  const bool streaming = streamRead && f.readAhead.Streaming();
  for (uint64_t n = 0; n < want; ++n) {
    const uint64_t i = blkofst + n;
    if (auto pending = f.wrBuf.find(i); pending != f.wrBuf.end()) {
      out.push_back(pending->second);
      continue;
    }
    if (auto sent = f.pushes.blocks.find(i); sent != f.pushes.blocks.end()) {
      out.push_back(sent->second.data);
      continue;
    }
    if (const Block* cached = streaming ? f.rdBuf.Peek(i) : f.rdBuf.Get(i)) {
      out.push_back(*cached);
      continue;
    }
    // The read path follows the read-ahead; a write's or truncation's partial
    // block takes just that block.
    const uint64_t count = streamRead ? f.readAhead.Fetch(i, i < f.numBlks ? f.numBlks - i : 0) : 1;
    auto fetched = streamRead ? ftp_.CachedRead(inode, i, count) : ftp_.Read(inode, i, count);
    if (!fetched) return std::unexpected(fetched.error());

    enterWindow(f, i, count, *fetched);
    const Block* taken = streaming ? f.rdBuf.Peek(i) : f.rdBuf.Get(i);
    out.push_back(taken != nullptr ? *taken : emptyBlock());
  }
  // The blocks in out stay alive whatever the budget evicts.
  if (f.budget != nullptr) f.budget->Settle(f);
  return out;
}

}  // namespace vorncli::filesys
