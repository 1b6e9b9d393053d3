/*
 * Checks the DER encoders and parsers of keys.cc with shared RSA, P-256 and P-384 keys. Keys go
 * out through a Marshal function and back through the matching parser, first intact, then with the
 * wrong expected type, then damaged. A last group makes calls fail across the library and looks at
 * OpenSSL's error queue after each one.
 */
#include <openssl/err.h>

#include <gtest/gtest.h>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/testing/shared_keys.h"

namespace tovel::crypt {
namespace {

using testing::SharedEcKey;
using testing::SharedP384Key;
using testing::SharedRsaKey;

TEST(Pkix, RoundTripsBothAlgorithms) {
  for (auto [key, type] : {std::pair{SharedRsaKey(), KeyType::Rsa}, std::pair{SharedEcKey(), KeyType::Ec}}) {
    auto der = MarshalPKIXPublicKey(key);
    ASSERT_TRUE(der);
    auto parsed = ParsePKIXPublicKey(*der, type);
    ASSERT_TRUE(parsed) << parsed.error().msg;
    // EVP_PKEY_eq gives 1 only for equal keys; it can also return negative values, which would
    // pass as true in a plain boolean check.
    EXPECT_EQ(EVP_PKEY_eq(parsed->get(), key), 1);
    EXPECT_EQ(*MarshalPKIXPublicKey(parsed->get()), *der);
  }
}

TEST(Pkcs8, RoundTripsBothAlgorithms) {
  for (auto [key, type] : {std::pair{SharedRsaKey(), KeyType::Rsa}, std::pair{SharedEcKey(), KeyType::Ec}}) {
    auto der = MarshalPKCS8PrivateKey(key);
    ASSERT_TRUE(der);
    auto parsed = ParsePKCS8PrivateKey(*der, type);
    ASSERT_TRUE(parsed) << parsed.error().msg;
    EXPECT_EQ(EVP_PKEY_eq(parsed->get(), key), 1);
  }
  // A parsed private key works: it signs what the original's public half verifies.
  auto ec = ParsePKCS8PrivateKey(*MarshalPKCS8PrivateKey(SharedEcKey()), KeyType::Ec);
  ASSERT_TRUE(ec);
  auto sig = Sign(AsBytes("x"), ec->get());
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Verify(AsBytes("x"), *sig, SharedEcKey()));
}

TEST(Pkix, PublicDerHasNoPrivatePart) {
  auto pub = ParsePKIXPublicKey(*MarshalPKIXPublicKey(SharedEcKey()), KeyType::Ec);
  ASSERT_TRUE(pub);
  // The encoding carries only the public point, so the parsed key has nothing to sign with.
  EXPECT_FALSE(Sign(AsBytes("x"), pub->get()));
}

TEST(KeyParsers, RefuseOtherAlgorithmsAndCurves) {
  const Bytes rsa_pub = *MarshalPKIXPublicKey(SharedRsaKey());
  const Bytes ec_pub = *MarshalPKIXPublicKey(SharedEcKey());
  // P-384 is an EC key too, so it passes a test of the algorithm alone; refusing it shows that the
  // curve is checked as well.
  const Bytes p384_pub = *MarshalPKIXPublicKey(SharedP384Key());
  const Bytes rsa_priv = *MarshalPKCS8PrivateKey(SharedRsaKey());
  const Bytes ec_priv = *MarshalPKCS8PrivateKey(SharedEcKey());
  const Bytes p384_priv = *MarshalPKCS8PrivateKey(SharedP384Key());

  EXPECT_FALSE(ParsePKIXPublicKey(rsa_pub, KeyType::Ec));
  EXPECT_FALSE(ParsePKIXPublicKey(ec_pub, KeyType::Rsa));
  EXPECT_FALSE(ParsePKIXPublicKey(p384_pub, KeyType::Ec));
  EXPECT_FALSE(ParsePKCS8PrivateKey(rsa_priv, KeyType::Ec));
  EXPECT_FALSE(ParsePKCS8PrivateKey(ec_priv, KeyType::Rsa));
  EXPECT_FALSE(ParsePKCS8PrivateKey(p384_priv, KeyType::Ec));
  // One encoding is not taken for the other.
  EXPECT_FALSE(ParsePKIXPublicKey(ec_priv, KeyType::Ec));
  EXPECT_FALSE(ParsePKCS8PrivateKey(ec_pub, KeyType::Ec));
}

TEST(KeyParsers, RefuseMalformedDer) {
  const Bytes ec_pub = *MarshalPKIXPublicKey(SharedEcKey());
  const Bytes ec_priv = *MarshalPKCS8PrivateKey(SharedEcKey());
  // Builds broken forms of a good encoding: empty, a lone tag, an empty SEQUENCE, the last byte
  // missing, only the first ten bytes, one byte too many, and a wrong outer length.
  auto variants = [](const Bytes& good) {
    std::vector<Bytes> v = {{}, {0x30}, {0x30, 0x00}, Bytes(good.begin(), good.end() - 1), Bytes(good.begin(), good.begin() + 10)};
    Bytes trailing = good;
    trailing.push_back(0);
    v.push_back(trailing);
    Bytes bad_len = good;
    // Byte 1 belongs to the outer SEQUENCE's length. For an uncompressed P-256 public key, 0x59
    // (89) becomes 0x19 (25), which no longer fits the contents.
    bad_len[1] ^= 0x40;
    v.push_back(bad_len);
    return v;
  };
  for (const auto& der : variants(ec_pub)) EXPECT_FALSE(ParsePKIXPublicKey(der, KeyType::Ec)) << der.size();
  for (const auto& der : variants(ec_priv)) EXPECT_FALSE(ParsePKCS8PrivateKey(der, KeyType::Ec)) << der.size();

  // Every single-byte corruption is either refused or yields a key of the
  // expected kind; none crashes.
  for (size_t i = 0; i < ec_pub.size(); ++i) {
    Bytes d = ec_pub;
    // XOR with a nonzero value changes the byte whatever it held, so no round tests the intact key
    // by accident.
    d[i] ^= 0xa5;
    if (auto k = ParsePKIXPublicKey(d, KeyType::Ec)) {
      EXPECT_EQ(EVP_PKEY_get_bits(k->get()), 256);
    }
  }
}

TEST(KeyMarshal, RefusesNoKey) {
  EXPECT_FALSE(MarshalPKIXPublicKey(nullptr));
  EXPECT_FALSE(MarshalPKCS8PrivateKey(nullptr));
}

}  // namespace
}  // namespace tovel::crypt

namespace tovel::crypt {
namespace {

// Failures leave nothing in OpenSSL's per-thread error queue, where the next
// TLS call on the thread would take it for its own failure.
TEST(OpenSslErrors, FailuresLeaveQueueEmpty) {
  // Starts from an empty queue, so that an entry found below comes from this test and not from an
  // earlier one on the thread.
  ERR_clear_error();
  // This is well-formed DER, a SEQUENCE holding the INTEGER 5, but not a key.
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
  EXPECT_FALSE(ParsePKIXPublicKey(garbage, KeyType::Ec));
  // Peeking leaves entries in place, so a leftover would also fail the later checks; the first
  // failing one points at the cause.
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_FALSE(ParsePKCS8PrivateKey(garbage, KeyType::Rsa));
  EXPECT_EQ(ERR_peek_error(), 0u);
  auto wrapped = EncryptOAEP(SharedRsaKey(), Bytes(32, 1), AsBytes("a"));
  ASSERT_TRUE(wrapped);
  // Key and ciphertext are right and only the label differs, so the failure arises inside
  // OpenSSL's decryption and not in an earlier size or type check.
  EXPECT_FALSE(DecryptOAEP(SharedRsaKey(), *wrapped, AsBytes("b")));
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_FALSE(EncryptOAEP(SharedRsaKey(), Bytes(191, 1), {}));
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_FALSE(Verify(AsBytes("x"), Bytes(64, 1), SharedEcKey()));
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_FALSE(Decrypt(Bytes(40, 0), Key{}));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace tovel::crypt
