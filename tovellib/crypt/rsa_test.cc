/*
 * Checks NewRsaKey's parameters and the OAEP pair built on it. Most tests wrap data with the
 * shared key and unwrap it again; one unwraps with plain EVP calls to prove which hashes are in
 * use. The rest probe the size limit and the refusals for a wrong label, key or ciphertext.
 */
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/testing/shared_keys.h"

namespace tovel::crypt {
namespace {

using testing::SharedEcKey;
using testing::SharedRsaKey;

const ByteView kLabel = AsBytes("aes-gcm");

TEST(NewRsaKey, Is2048BitsWithExponent65537) {
  const EVP_PKEY* key = SharedRsaKey();
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  // BN_get_word returns the exponent as a plain integer; the BIGNUM was allocated by the query and
  // is freed here.
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  // Two primes: the third factor parameter is absent.
  BIGNUM* f3 = nullptr;
  EXPECT_NE(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR3, &f3), 1);
  // The failed lookup leaves f3 null, which BN_free accepts.
  BN_free(f3);
}

TEST(Oaep, WrapsContentKey) {
  const Key content = NewEncryptionKey();
  auto wrapped = EncryptOAEP(SharedRsaKey(), content, kLabel);
  ASSERT_TRUE(wrapped);
  // The ciphertext is as long as the modulus, 2048 / 8 = 256 bytes, however short the data is.
  EXPECT_EQ(wrapped->size(), 256u);
  auto again = EncryptOAEP(SharedRsaKey(), content, kLabel);
  ASSERT_TRUE(again);
  EXPECT_NE(*wrapped, *again);  // randomised seed
  auto unwrapped = DecryptOAEP(SharedRsaKey(), *wrapped, kLabel);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(*unwrapped, Bytes(content.begin(), content.end()));
}

// An empty message is legal in OAEP, so it must come back as a successful empty result and not as
// an error.
TEST(Oaep, EmptyLabelAndEmptyData) {
  auto wrapped = EncryptOAEP(SharedRsaKey(), {}, {});
  ASSERT_TRUE(wrapped);
  auto unwrapped = DecryptOAEP(SharedRsaKey(), *wrapped, {});
  ASSERT_TRUE(unwrapped);
  EXPECT_TRUE(unwrapped->empty());
}

TEST(Oaep, UsesSha256ForHashAndMgf1) {
  // Unwrap with plain EVP calls set up explicitly for SHA-256/SHA-256.
  const Bytes data = {1, 2, 3};
  auto wrapped = EncryptOAEP(SharedRsaKey(), data, kLabel);
  ASSERT_TRUE(wrapped);
  // The cast is needed because the constructor takes a non-const key; the context has to be freed
  // by hand at the end.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(SharedRsaKey()), nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()), 1);
  // The context takes ownership of the label and frees it later, so it needs a heap copy and not
  // the literal. The length 7 leaves out the terminating zero.
  ASSERT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, OPENSSL_memdup("aes-gcm", 7), 7), 1);
  Bytes out(256);
  // Passed in as the room available and set by the call to the real length, here 3.
  size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &len, wrapped->data(), wrapped->size()), 1);
  out.resize(len);
  EXPECT_EQ(out, data);
  EVP_PKEY_CTX_free(ctx);
}

TEST(Oaep, LargestMessageIs190Bytes) {
  // 256 - 2 * 32 - 2 = 190, so 190 bytes fill the key completely and one more must be refused.
  EXPECT_TRUE(EncryptOAEP(SharedRsaKey(), Bytes(190, 0xaa), kLabel));
  auto too_long = EncryptOAEP(SharedRsaKey(), Bytes(191, 0xaa), kLabel);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().msg, "crypto/rsa: message too long for RSA key size");
}

TEST(Oaep, RefusesWrongLabelKeyOrDamage) {
  const Bytes data(32, 7);
  auto wrapped = EncryptOAEP(SharedRsaKey(), data, kLabel);
  ASSERT_TRUE(wrapped);
  // Also a valid 2048-bit key, so the "other key" case fails on its value and not on its type or
  // size.
  PKey other = *NewRsaKey();
  Bytes damaged = *wrapped;
  damaged[100] ^= 1;

  struct Case {
    const char* name;
    const EVP_PKEY* key;
    Bytes cipher;
    ByteView label;
  };
  // "aes-gcM" differs from the real label only in the case of its last letter, which shows that
  // labels must match byte for byte. The EC key and the null key are turned away by the type check
  // before any decryption.
  const Case cases[] = {
      {"other label", SharedRsaKey(), *wrapped, AsBytes("aes-gcM")},
      {"empty label", SharedRsaKey(), *wrapped, {}},
      {"other key", other.get(), *wrapped, kLabel},
      {"damaged", SharedRsaKey(), damaged, kLabel},
      {"truncated", SharedRsaKey(), Bytes(wrapped->begin(), wrapped->end() - 1), kLabel},
      {"empty", SharedRsaKey(), {}, kLabel},
      {"ec key", SharedEcKey(), *wrapped, kLabel},
      {"no key", nullptr, *wrapped, kLabel},
  };
  for (const auto& c : cases) {
    auto r = DecryptOAEP(c.key, c.cipher, c.label);
    EXPECT_FALSE(r) << c.name;
  }
  // Encryption applies the same type check as decryption.
  EXPECT_FALSE(EncryptOAEP(SharedEcKey(), data, kLabel));
}

}  // namespace
}  // namespace tovel::crypt
