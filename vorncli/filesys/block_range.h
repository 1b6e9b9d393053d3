// Byte ranges of a file cut along its 4096-byte blocks: the pure arithmetic
// that the write and truncate paths share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "vorncli/filesys/block.h"

namespace vorncli::filesys {

// The piece of a byte range that falls into one block: bytes [skip, skip +
// length) of block index.
struct BlockPart {
  uint64_t index = 0;
  uint64_t skip = 0;    // bytes of the block before the piece
  uint64_t length = 0;  // 1..4096 - skip
  // The piece covers the whole block, so the block's old bytes do not matter.
  bool Whole() const { return skip == 0 && length == kBlockSize; }
  // One past the piece's last byte, within the block.
  uint64_t End() const { return skip + length; }
  bool operator==(const BlockPart&) const = default;
};

// The pieces of a byte range, one per block it touches, in block order. A
// view: each piece is computed when asked for, so a range of petabytes (a
// truncation that grows a file) costs nothing until it is walked. Only the
// first and the last piece can be partial; those in between are whole.
class BlockParts {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = BlockPart;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = BlockPart;

    iterator() = default;
    iterator(const BlockParts* parts, uint64_t n) : parts_(parts), n_(n) {}
    BlockPart operator*() const { return (*parts_)[n_]; }
    iterator& operator++() {
      ++n_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++n_;
      return was;
    }
    bool operator==(const iterator& o) const { return n_ == o.n_; }

   private:
    const BlockParts* parts_ = nullptr;
    uint64_t n_ = 0;
  };

  BlockParts() = default;  // no piece
  // The range [offset, offset + length). No byte lies at or past 2^64: a
  // range that would reach beyond ends at the last byte there is.
  BlockParts(uint64_t offset, uint64_t length);

  bool empty() const { return count_ == 0; }
  uint64_t size() const { return count_; }
  // Piece n (n < size()).
  BlockPart operator[](uint64_t n) const;
  BlockPart front() const { return (*this)[0]; }
  BlockPart back() const { return (*this)[count_ - 1]; }
  // The pieces that are not whole blocks (at most the first and the last).
  std::vector<BlockPart> Partial() const;
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, count_); }

 private:
  uint64_t first_ = 0;  // the range's first byte
  uint64_t last_ = 0;   // its last byte
  uint64_t count_ = 0;  // blocks it touches (at most 2^52)
};

// The pieces of the byte range [offset, offset + length); none when it is empty.
inline BlockParts ExplodeRange(uint64_t offset, uint64_t length) { return BlockParts(offset, length); }

// The number of 4096-byte blocks that hold size bytes: ceil(size / 4096).
// Exact for every 64-bit size (a ceiling taken through a double, size * 2^-12,
// gives the same count below 2^53 bytes and one block too few above).
constexpr uint64_t BlockCount(uint64_t size) { return size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0); }

// The bytes of the last block of a file of size bytes: 1..4096, 0 when the
// file is empty.
constexpr uint64_t LastBlockLength(uint64_t size) { return size == 0 ? 0 : (size - 1) % kBlockSize + 1; }

}  // namespace vorncli::filesys
