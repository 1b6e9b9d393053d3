/*
 * Checks which inode numbers count as naming a node, and that the conversions between integers and
 * bytes agree on big-endian order.
 */
#include "tovellib/utils.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovel {
namespace {

TEST(Utils, ValidateInode) {
  const std::pair<uint64_t, bool> cases[] = {
      {0, false}, {1, true}, {UINT64_MAX - 1, true}, {UINT64_MAX, false}, {kNoInode, false}};
  for (auto [inode, valid] : cases) EXPECT_EQ(ValidateInode(inode), valid) << inode;
}

TEST(Utils, ByteOrderIsBigEndian) {
  auto b = Uint32ToBytes(0x0102A0FF);
  EXPECT_EQ(b, (std::array<uint8_t, 4>{0x01, 0x02, 0xA0, 0xFF}));
  EXPECT_EQ(BytesToUint32(b), 0x0102A0FFu);
  EXPECT_EQ(BytesToUint32(Uint32ToBytes(UINT32_MAX)), UINT32_MAX);

  // If the two trailing 0xee bytes were read as well, they would shift into the low end of the
  // value.
  std::vector<uint8_t> ten{0xb8, 0x58, 0x15, 0xd0, 0x4c, 0xec, 0x05, 0x3c, 0xee, 0xee};
  EXPECT_EQ(BytesToUint64(ten), 0xb85815d04cec053cull);  // only the first 8 bytes
}

}  // namespace
}  // namespace tovel
