// The block splitter: ranges cut into pieces per block, near 2^64 too.
#include "vorncli/filesys/block_range.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vorncli::filesys {
namespace {

constexpr uint64_t B = kBlockSize;
// As an offset this is the last byte there is; kMax / B is therefore the last block index, 2^52 -
// 1.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(ExplodeRangeTest, CutsRangesAlongBlocks) {
  struct Case {
    std::string name;
    uint64_t offset;
    uint64_t length;
    std::vector<BlockPart> want;
  };
  // In the case past the last byte, min(99, 9) leaves 9 bytes after the offset, so ten bytes
  // remain of the hundred asked for.
  const std::vector<Case> cases = {
      {"empty", 5000, 0, {}},
      {"empty at zero", 0, 0, {}},
      {"one byte", 0, 1, {{0, 0, 1}}},
      {"inside one block", 100, 200, {{0, 100, 200}}},
      {"the block's last byte", B - 1, 1, {{0, B - 1, 1}}},
      {"one whole block", B, B, {{1, 0, B}}},
      {"ends on a boundary", 10, B - 10, {{0, 10, B - 10}}},
      {"starts on a boundary", 2 * B, 10, {{2, 0, 10}}},
      {"across one boundary", B - 2, 4, {{0, B - 2, 2}, {1, 0, 2}}},
      {"exact blocks", B, 3 * B, {{1, 0, B}, {2, 0, B}, {3, 0, B}}},
      {"spanning many", B / 2, 3 * B, {{0, B / 2, B / 2}, {1, 0, B}, {2, 0, B}, {3, 0, B / 2}}},
      {"the last block there is", kMax - B + 1, B, {{kMax / B, 0, B}}},
      {"up to the last byte", kMax - 9, 10, {{kMax / B, B - 10, 10}}},
      {"past the last byte: cut there", kMax - 9, 100, {{kMax / B, B - 10, 10}}},
      {"the largest length", kMax, kMax, {{kMax / B, B - 1, 1}}},
      {"across the last boundary", kMax - B - 1, 4, {{kMax / B - 1, B - 2, 2}, {kMax / B, 0, 2}}},
  };
  for (const Case& c : cases) {
    const BlockParts parts = ExplodeRange(c.offset, c.length);
    // The vector is filled through the iterators, which tests operator[] and the end position;
    // size() is checked apart because it reads the stored count.
    EXPECT_EQ(std::vector<BlockPart>(parts.begin(), parts.end()), c.want) << c.name;
    EXPECT_EQ(parts.size(), c.want.size()) << c.name;
  }
}

TEST(ExplodeRangeTest, AHugeRangeIsAViewOfItsEdges) {
  // A truncation to petabytes walks no pieces: its first and last are at hand.
  const BlockParts parts = ExplodeRange(B + 7, uint64_t{1} << 52);
  // The last byte is 4103 + 2^52 - 1 = 2^52 + 4102, in block 2^40 + 1. Counting from block 1 gives
  // 2^40 + 1 pieces, and the last one holds 4102 % 4096 + 1 = 7 bytes.
  EXPECT_EQ(parts.size(), (uint64_t{1} << 40) + 1);
  EXPECT_EQ(parts.front(), (BlockPart{1, 7, B - 7}));
  EXPECT_EQ(parts.back(), (BlockPart{(uint64_t{1} << 40) + 1, 0, 7}));
  // Piece 5 is block 6, since pieces count from the range's first block.
  EXPECT_TRUE(parts[5].Whole());
  EXPECT_EQ(parts.Partial(), (std::vector<BlockPart>{parts.front(), parts.back()}));
}

TEST(ExplodeRangeTest, PartialPiecesAreTheEdgesThatAreNotWhole) {
  struct Case {
    uint64_t offset, length;
    std::vector<BlockPart> want;
  };
  // The last two cases have one whole edge each, so only the other edge is listed: B - 1 plus B +
  // 1 bytes ends exactly at 2 * B, which leaves block 1 whole.
  const Case cases[] = {
      {0, 0, {}},
      {0, 3 * B, {}},
      {5, 10, {{0, 5, 10}}},
      {5, 2 * B, {{0, 5, B - 5}, {2, 0, 5}}},
      {B, B + 1, {{2, 0, 1}}},
      {B - 1, B + 1, {{0, B - 1, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExplodeRange(c.offset, c.length).Partial(), c.want) << c.offset << "+" << c.length;
  }
}

TEST(ExplodeRangeTest, PiecesCoverTheRangeInOrder) {
  // Every piece is inside its block, and together they are the range.
  for (uint64_t offset : {uint64_t{0}, uint64_t{1}, B - 1, B, 7 * B + 3}) {
    // The pairs include ranges that end on a boundary, such as B - 1 with B + 1, and ones that
    // stay inside a block.
    for (uint64_t length : {uint64_t{1}, B - 1, B, B + 1, 5 * B + 17}) {
      uint64_t at = offset;
      for (const BlockPart& p : ExplodeRange(offset, length)) {
        // at is the next byte still to be covered, so equality here rules out both a gap and an
        // overlap between neighbouring pieces.
        ASSERT_EQ(p.index * B + p.skip, at) << offset << "+" << length;
        ASSERT_GE(p.length, 1u);
        ASSERT_LE(p.End(), B);
        at += p.length;
      }
      // Catches pieces missing at the end, which the checks inside the loop would not see; a view
      // without pieces would leave at on offset.
      EXPECT_EQ(at, offset + length);
    }
  }
}

TEST(ExplodeRangeTest, WholeMeansTheFullBlock) {
  EXPECT_TRUE((BlockPart{3, 0, B}).Whole());
  // This piece reaches the block's end but leaves byte 0 out, so the old byte there still matters.
  EXPECT_FALSE((BlockPart{3, 1, B - 1}).Whole());
  EXPECT_FALSE((BlockPart{3, 0, B - 1}).Whole());
}

TEST(BlockCountTest, CountsAndLastLengths) {
  struct Case {
    uint64_t size, count, lastLength;
  };
  // For kMax, adding 4095 before dividing would wrap around and give 0 blocks; dividing first and
  // then adding one for the remainder gives 2^52.
  const Case cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {B - 1, 1, B - 1},
      {B, 1, B},
      {B + 1, 2, 1},
      {10 * B, 10, B},
      // Above 2^53 a ceiling through a double would be one block short.
      {(uint64_t{1} << 53) + 1, (uint64_t{1} << 41) + 1, 1},
      {kMax, kMax / B + 1, B - 1},  // 2^64 - 1 bytes: the last block lacks one byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlockCount(c.size), c.count) << c.size;
    EXPECT_EQ(LastBlockLength(c.size), c.lastLength) << c.size;
  }
}

}  // namespace
}  // namespace vorncli::filesys
