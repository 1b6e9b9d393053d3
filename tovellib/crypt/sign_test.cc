/*
 * Exercises ECDSA signing and verification on P-256 in both directions. Good signatures go through
 * Verify and through a second verifier built from plain OpenSSL calls, so an error shared by Sign
 * and Verify would still show. Bad ones are made by altering a good signature, its data or its
 * key, and Verify must refuse each. The keys come from shared helpers that create them once per
 * test binary.
 */
#include <openssl/ec.h>

#include <gtest/gtest.h>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/testing/shared_keys.h"

namespace tovel::crypt {
namespace {

using testing::SharedEcKey;
using testing::SharedP384Key;
using testing::SharedRsaKey;

const ByteView kData = AsBytes("signin data");

// Verifies r||s with plain OpenSSL calls, independent of Verify().
bool VerifyWithEvp(ByteView data, const Bytes& sig, const EVP_PKEY* pub) {
  ECDSA_SIG* s = ECDSA_SIG_new();
  // The signature object takes over both numbers, so freeing it at the end frees them as well.
  ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(s, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(pub)) == 1 &&
            EVP_DigestVerify(md, der, der_len, data.data(), data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return ok;
}

TEST(Sign, SignaturesAre64BytesRandomisedAndVerify) {
  auto a = Sign(kData, SharedEcKey());
  auto b = Sign(kData, SharedEcKey());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), kSigSize);
  // ECDSA uses a fresh nonce for each signature, so signing the same data twice gives different
  // bytes.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(Verify(kData, *a, SharedEcKey()));
  EXPECT_TRUE(Verify(kData, *b, SharedEcKey()));
  EXPECT_TRUE(VerifyWithEvp(kData, *a, SharedEcKey()));
}

// About one signature in 256 has r < 2^248; its first byte must be a zero
// kept as padding, not dropped.
TEST(Sign, ShortScalarsAreLeftPadded) {
  int short_r = 0, short_s = 0;
  // Stops once both a short r and a short s have been seen. With a chance of 1 in 256 per
  // signature, 6000 tries miss a given one with a probability of about 6 in 10^11.
  for (int i = 0; i < 6000 && (short_r == 0 || short_s == 0); ++i) {
    auto sig = Sign(kData, SharedEcKey());
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), kSigSize);
    // Byte 0 leads r and byte 32 leads s; signatures where neither is zero say nothing about
    // padding and are skipped.
    if ((*sig)[0] != 0 && (*sig)[32] != 0) continue;
    short_r += (*sig)[0] == 0;
    short_s += (*sig)[32] == 0;
    EXPECT_TRUE(Verify(kData, *sig, SharedEcKey()));
    EXPECT_TRUE(VerifyWithEvp(kData, *sig, SharedEcKey()));
  }
  EXPECT_GT(short_r, 0);
  EXPECT_GT(short_s, 0);
}

TEST(Verify, RefusesBadSignatures) {
  auto sig = Sign(kData, SharedEcKey());
  ASSERT_TRUE(sig);
  PKey other = *NewSigningKey();
  // The group order n, the smallest value above the permitted range of 1 to n - 1.
  const Bytes order = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                       0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                       0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  auto with_r = [&](const Bytes& r) {
    Bytes s = *sig;
    std::copy(r.begin(), r.end(), s.begin());
    return s;
  };
  auto with_s = [&](const Bytes& v) {
    Bytes s = *sig;
    std::copy(v.begin(), v.end(), s.begin() + 32);
    return s;
  };
  Bytes flipped = *sig;
  // Byte 40 lies in the second half, so this changes s and leaves r as signed.
  flipped[40] ^= 0x10;

  struct Case {
    const char* name;
    ByteView data;
    Bytes sig;
    const EVP_PKEY* key;
  };
  // The cases reach different checks in Verify: wrong lengths and wrong key types stop at the
  // first line, zero and n or above at the range check. Other data, the other key and the flipped
  // bit have the right shape and need the signature computation itself to fail.
  const Case cases[] = {
      {"other data", AsBytes("signin datA"), *sig, SharedEcKey()},
      {"other key", kData, *sig, other.get()},
      {"flipped bit", kData, flipped, SharedEcKey()},
      {"63 bytes", kData, Bytes(sig->begin(), sig->end() - 1), SharedEcKey()},
      {"65 bytes", kData, [&] { Bytes s = *sig; s.push_back(0); return s; }(), SharedEcKey()},
      {"empty", kData, {}, SharedEcKey()},
      {"r zero", kData, with_r(Bytes(32, 0)), SharedEcKey()},
      {"s zero", kData, with_s(Bytes(32, 0)), SharedEcKey()},
      {"r = n", kData, with_r(order), SharedEcKey()},
      {"s = n", kData, with_s(order), SharedEcKey()},
      {"r all ones", kData, with_r(Bytes(32, 0xff)), SharedEcKey()},
      {"rsa key", kData, *sig, SharedRsaKey()},
      {"p-384 key", kData, *sig, SharedP384Key()},
      {"no key", kData, *sig, nullptr},
  };
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.data, c.sig, c.key)) << c.name;
}

TEST(Sign, RefusesOtherKeys) {
  EXPECT_FALSE(Sign(kData, SharedRsaKey()));
  EXPECT_FALSE(Sign(kData, SharedP384Key()));
  EXPECT_FALSE(Sign(kData, nullptr));
}

// Empty data is a valid message: SHA-256 is defined for zero bytes, so it signs and verifies like
// any other.
TEST(Sign, EmptyData) {
  auto sig = Sign({}, SharedEcKey());
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Verify({}, *sig, SharedEcKey()));
}

}  // namespace
}  // namespace tovel::crypt
