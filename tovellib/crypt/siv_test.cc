/*
 * Tests AES-SIV sealing and opening: published vectors first, then determinism, tampering and
 * inputs that must be refused. The vectors use the functions that take a list of associated data
 * parts; most other tests use the one-part form, which forwards to them. Sealed bytes hold the tag
 * first and the ciphertext after it, and the tampering cases rely on that layout to choose which
 * part they damage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/testing/test_data.h"

namespace tovel::crypt {
namespace {

using testing::H;

SivKey TestSivKey(uint8_t seed) {
  SivKey key;
  // The sum wraps at 256: with seed 1, byte 20 is 1 + 260 = 261, stored as 5. Two different seeds
  // give keys that differ in every byte.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 13 * i);
  return key;
}

// RFC 5297, appendix A (both AES-128-SIV, the only size the RFC covers).
TEST(AesSiv, Rfc5297Vectors) {
  struct Case {
    const char* name;
    Bytes key;
    // A list, because AES-SIV authenticates each part separately: two parts are not the same input
    // as their concatenation.
    std::vector<Bytes> ad;
    Bytes plain;
    Bytes sealed;
  };
  const Case cases[] = {
      {"A.1 deterministic",
       H("fffefdfc fbfaf9f8 f7f6f5f4 f3f2f1f0 f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff"),
       {H("10111213 14151617 18191a1b 1c1d1e1f 20212223 24252627")},
       H("11223344 55667788 99aabbcc ddee"),
       H("85632d07 c6e8f37f 950acd32 0a2ecc93 40c02b96 90c4dc04 daef7f6a fe5c")},
      {"A.2 nonce-based, three components",
       H("7f7e7d7c 7b7a7978 77767574 73727170 40414243 44454647 48494a4b 4c4d4e4f"),
       {H("00112233 44556677 8899aabb ccddeeff deaddada deaddada ffeeddcc bbaa9988 77665544 33221100"),
        H("10203040 50607080 90a0"), H("09f91102 9d74e35b d84156c5 635688c0")},
       H("74686973 20697320 736f6d65 20706c61 696e7465 78742074 6f20656e 63727970 74207573 696e6720 5349562d "
         "414553"),
       H("7bdb6e3b 432667eb 06f4d14b ff2fbd0f cb900f2f ddbe4043 26601965 c889bf17 dba77ceb 094fa663 b7a3f748 "
         "ba8af829 ea64ad54 4a272e9c 485b62a3 fd5c0d")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These views point into the case's own bytes, which outlive both calls.
    std::vector<ByteView> ad(c.ad.begin(), c.ad.end());
    auto sealed = SivSealParts(c.key, c.plain, ad);
    ASSERT_TRUE(sealed) << sealed.error().msg;
    EXPECT_EQ(HexEncode(*sealed), HexEncode(c.sealed));
    // Opens the published bytes rather than the result just sealed, so opening is checked on its
    // own.
    auto opened = SivOpenParts(c.key, c.sealed, ad);
    ASSERT_TRUE(opened) << opened.error().msg;
    EXPECT_EQ(*opened, c.plain);
  }
  // A.1 through the one-component form.
  auto one = SivSeal(cases[0].key, cases[0].plain, cases[0].ad[0]);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, cases[0].sealed);
}

TEST(AesSiv, Aes256IsDeterministicAndKeyed) {
  const SivKey key = TestSivKey(1);
  auto a = SivSeal(key, AsBytes("report.txt"));
  auto b = SivSeal(key, AsBytes("report.txt"));
  auto other = SivSeal(TestSivKey(2), AsBytes("report.txt"));
  auto withAd = SivSeal(key, AsBytes("report.txt"), AsBytes("inode 7"));
  ASSERT_TRUE(a && b && other && withAd);
  // The ciphertext is as long as the plaintext, here the 10 bytes of "report.txt"; only the tag is
  // added.
  EXPECT_EQ(a->size(), kSivTagSize + 10);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *other);
  EXPECT_NE(*a, *withAd);
  auto opened = SivOpen(key, *a);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes(AsBytes("report.txt").begin(), AsBytes("report.txt").end()));
}

TEST(AesSiv, OpenRefusesEveryChange) {
  const SivKey key = TestSivKey(3);
  const Bytes sealed = SivSeal(key, AsBytes("a private name"), AsBytes("ad")).value();
  struct Case {
    const char* name;
    Bytes sealed;
    SivKey key;
    std::string ad;
  };
  // Works on a copy, so each case starts from the same intact message.
  auto flip = [&](size_t i) {
    Bytes b = sealed;
    b[i] ^= 0x01;
    return b;
  };
  // "Tag only" and "empty" fail on length before any decryption. The empty string in the last row
  // becomes a list with no parts, which must not open a message sealed with one.
  const std::vector<Case> cases = {
      {"flipped tag bit", flip(0), key, "ad"},
      {"flipped ciphertext bit", flip(sealed.size() - 1), key, "ad"},
      {"truncated", Bytes(sealed.begin(), sealed.end() - 1), key, "ad"},
      {"tag only", Bytes(sealed.begin(), sealed.begin() + kSivTagSize), key, "ad"},
      {"empty", {}, key, "ad"},
      {"other key", sealed, TestSivKey(4), "ad"},
      {"other associated data", sealed, key, "ae"},
      {"no associated data", sealed, key, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = SivOpen(c.key, c.sealed, AsBytes(c.ad));
    ASSERT_FALSE(opened);
    // The message must be the same in every case, so a caller cannot tell from it which part was
    // wrong.
    EXPECT_EQ(opened.error().msg, kAuthFailed);
  }
}

TEST(AesSiv, RefusesWhatItCannotDo) {
  // 48 bytes lies between the two accepted key sizes, 32 and 64.
  const Bytes shortKey(48, 1);
  EXPECT_FALSE(SivSeal(shortKey, AsBytes("x")));
  // 20 bytes is longer than the tag, so the call gets past the length check and fails on the key.
  EXPECT_FALSE(SivOpen(shortKey, Bytes(20, 0)));
  EXPECT_FALSE(SivSeal(TestSivKey(1), {}));
  // An empty part in a list is an error, whereas SivSeal treats empty associated data as none at
  // all.
  const ByteView emptyPart;
  EXPECT_FALSE(SivSealParts(TestSivKey(1), AsBytes("x"), std::span(&emptyPart, 1)));
}

}  // namespace
}  // namespace tovel::crypt
