/*
 * Checks HkdfSha256 and HmacSha256 against published vectors, then covers what the vectors leave
 * open: separation by label, the prefix property and the limits on length and key. Outputs are
 * compared as hex text, so a mismatch prints something a reader can hold against the expected
 * string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/testing/test_data.h"

namespace tovel::crypt {
namespace {

using testing::H;

// Both ends are included: Range(0xf0, 0xf9) gives 10 bytes. The int counter matters for
// Range(0xb0, 0xff), because a uint8_t would wrap from 255 to 0 and the loop would not end.
Bytes Range(int from, int to) {
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// RFC 5869, appendix A, the SHA-256 cases.
TEST(HkdfSha256, Rfc5869Vectors) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    size_t length;
    Bytes okm;
  };
  const Case cases[] = {
      {"A.1 basic", Bytes(22, 0x0b), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       H("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865")},
      {"A.2 long inputs", Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       H("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c"
         "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87")},
      {"A.3 no salt, no info", Bytes(22, 0x0b), {}, {}, 42,
       H("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The salt comes last in the call but before info in Case. Both are byte strings, so a swap
    // would still compile and only the vectors would show it.
    auto okm = HkdfSha256(c.ikm, c.info, c.length, c.salt);
    ASSERT_TRUE(okm) << okm.error().msg;
    EXPECT_EQ(HexEncode(*okm), HexEncode(c.okm));
  }
}

TEST(HkdfSha256, LabelsSeparateKeysAndShorterOutputIsAPrefix) {
  const Bytes key(32, 0x42);
  auto a = HkdfSha256(key, AsBytes("block"), 32);
  auto b = HkdfSha256(key, AsBytes("name"), 32);
  auto a64 = HkdfSha256(key, AsBytes("block"), 64);
  ASSERT_TRUE(a && b && a64);
  EXPECT_NE(*a, *b);
  // HKDF makes its output in 32-byte blocks and does not mix the requested length in, so asking
  // for 64 bytes repeats the 32-byte result and continues it.
  EXPECT_EQ(*a, Bytes(a64->begin(), a64->begin() + 32));
}

TEST(HkdfSha256, RefusesImpossibleRequests) {
  const Bytes key(32, 1);
  EXPECT_FALSE(HkdfSha256(key, AsBytes("x"), 0));
  // 255 * 32 + 1 = 8161 is one byte past the limit; the last check shows that 8160 itself still
  // works.
  EXPECT_FALSE(HkdfSha256(key, AsBytes("x"), 255 * 32 + 1));
  EXPECT_FALSE(HkdfSha256({}, AsBytes("x"), 32));
  EXPECT_TRUE(HkdfSha256(key, AsBytes("x"), 255 * 32));
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed first).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    Bytes key;
    std::string data;
    std::string mac;
  };
  const std::vector<Case> cases = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto mac = HmacSha256(c.key, AsBytes(c.data));
    ASSERT_TRUE(mac);
    EXPECT_EQ(HexEncode(*mac), c.mac);
  }
}

}  // namespace
}  // namespace tovel::crypt
