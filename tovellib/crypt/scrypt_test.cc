/*
 * Checks scrypt key derivation against published vectors, then its refusal of unusable parameters
 * and its memory estimate. The first two tests walk a table of cases through Scrypt, with a trace
 * naming the case that failed. The last calls ScryptMemory directly, since Scrypt itself shows
 * just whether the limit was passed, not the number behind it.
 */
#include <gtest/gtest.h>

#include <string>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/testing/test_data.h"

namespace tovel::crypt {
namespace {

using testing::H;

// RFC 7914, section 12, without the 1 GiB case.
TEST(Scrypt, Rfc7914Vectors) {
  struct Case {
    std::string password, salt;
    ScryptParams params;
    Bytes dk;
  };
  const Case cases[] = {
      {"", "", {16, 1, 1},
       H("77 d6 57 62 38 65 7b 20 3b 19 ca 42 c1 8a 04 97 f1 6b 48 44 e3 07 4a e8 df df fa 3f ed e2 14 42"
         "fc d0 06 9d ed 09 48 f8 32 6a 75 3a 0f c8 1f 17 e8 d3 e0 fb 2e 0d 36 28 cf 35 e2 0c 38 d1 89 06")},
      {"password", "NaCl", {1024, 8, 16},
       H("fd ba be 1c 9d 34 72 00 78 56 e7 19 0d 01 e9 fe 7c 6a d7 cb c8 23 78 30 e7 73 76 63 4b 37 31 62"
         "2e af 30 d9 2e 22 a3 88 6f f1 09 27 9d 98 30 da c7 27 af b9 4a 83 ee 6d 83 60 cb df a2 cc 06 40")},
      {"pleaseletmein", "SodiumChloride", {16384, 8, 1},
       H("70 23 bd cb 3a fd 73 48 46 1c 06 cd 81 fd 38 eb fd a8 fb ba 90 4f 8e 3e a9 b5 43 f6 54 5d a1 f2"
         "d5 43 29 55 61 3f 0f cf 62 d4 97 05 24 2a 9a f9 e6 1e 85 dc 0d 65 1e 40 df cf 01 7b 45 57 58 87")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // Each expected key above is 64 bytes long, so that is the length requested.
    auto dk = Scrypt(AsBytes(c.password), AsBytes(c.salt), c.params, 64);
    ASSERT_TRUE(dk) << dk.error().msg;
    EXPECT_EQ(HexEncode(*dk), HexEncode(c.dk));
  }
}

TEST(Scrypt, RefusesBadParametersBeforeAllocating) {
  struct Case {
    const char* name;
    ScryptParams params;
    size_t length;
  };
  // Every row breaks one rule and keeps the others. In the 1 GiB row n is a valid power of two, so
  // the memory limit must refuse it: (2^21 + 3) * 1024 bytes is a little over 2 GiB.
  const Case cases[] = {
      {"n not a power of two", {1000, 8, 1}, 32},
      {"n of one", {1, 8, 1}, 32},
      {"r zero", {1024, 0, 1}, 32},
      {"p zero", {1024, 8, 0}, 32},
      {"more than 1 GiB", {uint64_t{1} << 21, 8, 1}, 32},
      {"n that overflows the memory account", {uint64_t{1} << 63, 0xffffffff, 1}, 32},
      {"no output", {1024, 8, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Scrypt(AsBytes("pw"), AsBytes("salt"), c.params, c.length));
  }
}

TEST(Scrypt, MemoryAccount) {
  // The 3 is p + 2 with p = 1, giving 1024 * 32771 = 33557504 bytes.
  EXPECT_EQ(ScryptMemory({uint64_t{1} << 15, 8, 1}), 128u * 8 * ((1u << 15) + 3));
  EXPECT_EQ(ScryptMemory({uint64_t{1} << 63, 0xffffffff, 1}), UINT64_MAX);
}

}  // namespace
}  // namespace tovel::crypt
