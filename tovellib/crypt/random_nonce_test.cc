/*
 * Checks sealing and opening under random nonces: the byte layout, fresh nonces, refusal of
 * altered input, string outputs that overlap their input, and switching keys on one thread.
 * OpenWithEvp is the second opinion. It uses a new context for each call, so an error shared by
 * the library's sealer and opener, or a stale cached context, would show up as a mismatch.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/testing/test_data.h"

namespace tovel::crypt {
namespace {

using testing::TestKey;
using testing::Pattern;

// Opens nonce || ciphertext || tag with one-shot EVP calls and no cached context.
std::optional<Bytes> OpenWithEvp(const Bytes& sealed, const Key& key, ByteView ad) {
  // 28 is the 12-byte nonce plus the 16-byte tag, written as numbers so that this opener does not
  // depend on the library's constants.
  if (sealed.size() < 28) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes plain(sealed.size() - 28);
  Bytes tag(sealed.end() - 16, sealed.end());
  int len = 0, tail = 0;
  // No nonce length is set because 12 bytes is OpenSSL's default for GCM. The && chain stops at
  // the first failing step, and the context is freed either way.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data() + 12, static_cast<int>(plain.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

TEST(RandomNonce, RoundTripsWithTheLayoutAndAnIndependentOpener) {
  const Key key = TestKey(1);
  const Bytes ad = {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 3};
  for (size_t size : {size_t{0}, size_t{5}, size_t{4096}}) {
    SCOPED_TRACE(size);
    const Bytes plain = Pattern(size);
    auto sealed = SealRandomNonce(key, plain, ad);
    ASSERT_TRUE(sealed) << sealed.error().msg;
    EXPECT_EQ(sealed->size(), size + kRandomNonceOverhead);
    auto opened = OpenRandomNonce(key, *sealed, ad);
    ASSERT_TRUE(opened) << opened.error().msg;
    EXPECT_EQ(*opened, plain);
    // A refused message gives nullopt, which compares unequal to any Bytes, so this one check
    // covers both refusal and wrong contents.
    EXPECT_EQ(OpenWithEvp(*sealed, key, ad), plain);
  }
  // Pins the overhead as a number: a change to it would change the layout of sealed data.
  EXPECT_EQ(kRandomNonceOverhead, 28u);
}

TEST(RandomNonce, EqualPlaintextsSealDifferently) {
  const Key key = TestKey(2);
  const Bytes zeros(4096, 0);
  // Sets drop duplicates, so a size of 64 after 64 rounds means that no value came up twice.
  std::set<Bytes> nonces, sealedTexts;
  for (int i = 0; i < 64; ++i) {
    auto sealed = SealRandomNonce(key, zeros, {});
    ASSERT_TRUE(sealed);
    nonces.insert(Bytes(sealed->begin(), sealed->begin() + kGcmNonceSize));
    sealedTexts.insert(*sealed);
  }
  EXPECT_EQ(nonces.size(), 64u);
  EXPECT_EQ(sealedTexts.size(), 64u);
}

TEST(RandomNonce, OpenRefusesEveryChange) {
  const Key key = TestKey(3);
  const Bytes ad = {1, 2, 3};
  const Bytes sealed = SealRandomNonce(key, Pattern(100), ad).value();
  // Changes the top bit of one byte in a copy, leaving `sealed` intact for the other cases.
  auto flip = [&](size_t i) {
    Bytes b = sealed;
    b[i] ^= 0x80;
    return b;
  };
  struct Case {
    const char* name;
    Bytes sealed;
    Key key;
    Bytes ad;
  };
  // The 100-byte message seals to 128 bytes: nonce at 0 to 11, ciphertext at 12 to 111, tag at 112
  // to 127. Dropping the first byte leaves 127 bytes, enough to pass the length check, so the
  // shifted fields must fail at the tag. With the tag cut off, the last 16 ciphertext bytes are
  // taken for it.
  const std::vector<Case> cases = {
      {"flipped nonce bit", flip(0), key, ad},
      {"flipped ciphertext bit", flip(12 + 50), key, ad},
      {"flipped tag bit", flip(sealed.size() - 1), key, ad},
      {"truncated nonce", Bytes(sealed.begin() + 1, sealed.end()), key, ad},
      {"shorter than nonce and tag", Bytes(sealed.begin(), sealed.begin() + 27), key, ad},
      {"nonce only", Bytes(sealed.begin(), sealed.begin() + 12), key, ad},
      {"empty", {}, key, ad},
      {"tag cut off", Bytes(sealed.begin(), sealed.end() - 16), key, ad},
      {"wrong associated data", sealed, key, {1, 2, 4}},
      {"associated data left out", sealed, key, {}},
      {"other key", sealed, TestKey(4), ad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = OpenRandomNonce(c.key, c.sealed, c.ad);
    ASSERT_FALSE(opened);
    // Input that is too short gives the same message as a failed tag, so the caller sees one kind
    // of refusal.
    EXPECT_EQ(opened.error().msg, kAuthFailed);
    // Starts non-empty to show that a refusal clears the caller's string, even when the length
    // check stops it early.
    std::string out = "stale";
    EXPECT_FALSE(OpenRandomNonceTo(c.key, c.sealed, c.ad, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(RandomNonce, StringFormsMatchAndWorkInPlace) {
  const Key key = TestKey(5);
  const Bytes plain = Pattern(300);
  std::string sealed;
  ASSERT_TRUE(SealRandomNonceTo(key, plain, AsBytes("ad"), sealed));
  ASSERT_EQ(sealed.size(), plain.size() + kRandomNonceOverhead);
  EXPECT_EQ(OpenRandomNonce(key, AsBytes(sealed), AsBytes("ad")), plain);

  // Input and associated data inside the output buffer itself.
  std::string buf = sealed;
  // The sealed input lies in `buf`, which is also the output, so this goes through the separate
  // buffer.
  ASSERT_TRUE(OpenRandomNonceTo(key, AsBytes(buf), AsBytes("ad"), buf));
  EXPECT_EQ(Bytes(buf.begin(), buf.end()), plain);
  std::string self(plain.begin(), plain.end());
  // Here both the message and its associated data, the first four bytes, lie in the output string.
  ASSERT_TRUE(SealRandomNonceTo(key, AsBytes(self), AsBytes(self).first(4), self));
  // The associated data must now come from `plain`, because `self` holds sealed bytes by this
  // point.
  EXPECT_EQ(OpenRandomNonce(key, AsBytes(self), ByteView(plain).first(4)), plain);
}

TEST(RandomNonce, SharesThreadContextsWithOtherKeysSafely) {
  // Alternating keys on one thread must not leak one key's state into the other.
  const Key a = TestKey(6), b = TestKey(7);
  // Sealing alternates between a and b, so each seal after the first finds the other key in the
  // thread's sealing context and has to replace it.
  for (int i = 0; i < 4; ++i) {
    auto sa = SealRandomNonce(a, Pattern(40), {});
    auto sb = SealRandomNonce(b, Pattern(40), {});
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(OpenWithEvp(*sa, a, {}), Pattern(40));
    EXPECT_EQ(OpenWithEvp(*sb, b, {}), Pattern(40));
    EXPECT_FALSE(OpenRandomNonce(a, *sb, {}));
  }
}

}  // namespace
}  // namespace tovel::crypt
