/*
 * Keeps a byte range as its first byte, last byte and block count, and works out each piece from
 * these on request.
 */
#include "vorncli/filesys/block_range.h"

#include <algorithm>
#include <limits>

namespace vorncli::filesys {

BlockParts::BlockParts(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  first_ = offset;
  // The last byte, computed without passing 2^64 - 1.
  last_ = offset + std::min(length - 1, std::numeric_limits<uint64_t>::max() - offset);
  // Bytes 4094 to 4097 touch blocks 0 and 1: 1 - 0 + 1 = 2.
  count_ = last_ / kBlockSize - first_ / kBlockSize + 1;
}

BlockPart BlockParts::operator[](uint64_t n) const {
  const uint64_t skip = n == 0 ? first_ % kBlockSize : 0;
  // A lone piece is both first and last, so it takes both cuts.
  const uint64_t end = n + 1 == count_ ? last_ % kBlockSize + 1 : kBlockSize;
  return BlockPart{first_ / kBlockSize + n, skip, end - skip};
}

std::vector<BlockPart> BlockParts::Partial() const {
  std::vector<BlockPart> out;
  if (empty()) return out;
  if (!front().Whole()) out.push_back(front());
  // With one block, back() is front() again and must not be listed twice.
  if (count_ > 1 && !back().Whole()) out.push_back(back());
  return out;
}

}  // namespace vorncli::filesys
