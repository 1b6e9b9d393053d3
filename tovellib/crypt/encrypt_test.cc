/*
 * Exercises AES-256-GCM sealing with a nonce taken from the key, through both the calls that
 * return a new buffer and those that fill a caller's string, and also SHA-256 and the random
 * source. Output is compared with a separate EVP implementation and a published vector, then
 * damaged to check that opening refuses it. Since the cipher contexts outlive a call, later tests
 * switch keys, directions and threads to show that no result depends on what ran before.
 */
#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/testing/test_data.h"

namespace tovel::crypt {
namespace {

using testing::TestKey;
using testing::Pattern;

// Opens `sealed` with plain EVP calls: AES-256-GCM, key[0:12] as nonce, no AAD.
std::optional<Bytes> OpenWithEvp(const Bytes& sealed, const Key& key) {
  // Without this check the subtraction that sizes the plaintext would wrap around for input
  // shorter than a tag.
  if (sealed.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes plain(sealed.size() - 16);
  Bytes tag(sealed.end() - 16, sealed.end());
  int len = 0, tail = 0;
  // The order matters: cipher first, then nonce length, then key and nonce together, with
  // key.data() serving as both. The tag has to be set before the final call, because that is the
  // call that verifies it.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), key.data()) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

TEST(Encrypt, EmptyPlaintextIsTagOnly) {
  auto sealed = Encrypt({}, TestKey(1));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kTagSize);
  auto opened = Decrypt(*sealed, TestKey(1));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  std::string out = "old";
  ASSERT_TRUE(EncryptTo({}, TestKey(1), out));
  EXPECT_EQ(Bytes(out.begin(), out.end()), *sealed);
  // The input view points into the output string, so this also takes the path through a separate
  // buffer.
  ASSERT_TRUE(DecryptTo(AsBytes(out), TestKey(1), out));
  EXPECT_TRUE(out.empty());
}

TEST(Encrypt, DeterministicAndSixteenBytesLonger) {
  const Bytes plain = {'h', 'e', 'l', 'l', 'o'};
  auto a = Encrypt(plain, TestKey(2));
  auto b = Encrypt(plain, TestKey(2));
  ASSERT_TRUE(a && b);
  // Five bytes of ciphertext plus the 16-byte tag.
  EXPECT_EQ(a->size(), 21u);
  EXPECT_EQ(*a, *b);
  auto other_key = Encrypt(plain, TestKey(3));
  ASSERT_TRUE(other_key);
  EXPECT_NE(*a, *other_key);
}

TEST(Encrypt, StandardGcmOpensOutput) {
  // The sizes sit on and around the 16-byte block boundary, then span many blocks. The cast keeps
  // only the low byte of the size, so 4096 uses the same key argument as 0, and 10000 the same as
  // 16.
  for (size_t n : {0, 1, 15, 16, 17, 100, 4096, 10000}) {
    const Key key = TestKey(static_cast<uint8_t>(n));
    const Bytes plain = Pattern(n);
    auto sealed = Encrypt(plain, key);
    ASSERT_TRUE(sealed);
    auto opened = OpenWithEvp(*sealed, key);
    ASSERT_TRUE(opened) << n;
    EXPECT_EQ(*opened, plain);
  }
}

// With the all-zero key the nonce (key[0:12]) is all zero too, which makes
// this the published GCM test case 14 (McGrew & Viega): zero 256-bit key,
// zero nonce, one zero block, no additional data.
TEST(Encrypt, PublishedVectorForZeroKey) {
  const Key zero{};
  auto sealed = Encrypt(Bytes(16, 0), zero);
  ASSERT_TRUE(sealed);
  auto hex = [](const Bytes& b) {
    std::string s;
    for (uint8_t c : b) s += fmt::format("{:02x}", c);
    return s;
  };
  // The first 32 hex digits are the ciphertext block, the last 32 the tag.
  EXPECT_EQ(hex(*sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(Decrypt, RefusesShortAndDamagedInput) {
  const Key key = TestKey(4);
  auto sealed = Encrypt(Bytes{1, 2, 3, 4, 5}, key);
  ASSERT_TRUE(sealed);

  struct Case {
    const char* name;
    Bytes input;
    Key key;
  };
  // The first two inputs are shorter than a tag and are refused before any key is set up; the
  // wrong key is found only by the tag check. Callers see the same message either way.
  std::vector<Case> cases = {
      {"empty", {}, key},
      {"fifteen bytes", Bytes(15, 0), key},
      {"wrong key", *sealed, TestKey(5)},
  };
  // The sealed text has 21 * 8 = 168 bits, so the step of 13 gives 13 flips, from bit 0 to bit
  // 156: four in the ciphertext and nine in the tag. As 13 and 8 share no factor, the position
  // within the byte varies too.
  for (size_t bit = 0; bit < sealed->size() * 8; bit += 13) {
    Bytes flipped = *sealed;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    cases.push_back({"flipped bit", flipped, key});
  }
  // The last 16 bytes are taken as the tag whatever the length, so removing or adding one byte
  // shifts the split between ciphertext and tag.
  Bytes truncated(sealed->begin(), sealed->end() - 1);
  cases.push_back({"truncated", truncated, key});
  Bytes extended = *sealed;
  extended.push_back(0);
  cases.push_back({"extended", extended, key});

  for (const auto& c : cases) {
    auto opened = Decrypt(c.input, c.key);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().msg, kAuthFailed) << c.name;
    // Starts non-empty so that the check for an empty string proves the failed call cleared it.
    std::string out = "previous content";
    auto r = DecryptTo(c.input, c.key, out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().msg, kAuthFailed) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(EncryptTo, MatchesEncryptAndReusesBuffer) {
  const Key key = TestKey(6);
  const Bytes block = Pattern(4096);
  auto expected = Encrypt(block, key);
  ASSERT_TRUE(expected);
  std::string sealed(10000, 'x');  // longer than needed: must be resized down
  ASSERT_TRUE(EncryptTo(block, key, sealed));
  EXPECT_EQ(Bytes(sealed.begin(), sealed.end()), *expected);
  std::string plain = "stale";
  ASSERT_TRUE(DecryptTo(AsBytes(sealed), key, plain));
  EXPECT_EQ(Bytes(plain.begin(), plain.end()), block);
}

// Every output size, starting from buffers of every small capacity, so any
// growth of the buffer is exercised.
TEST(EncryptTo, OutputHasExactSizeWhateverTheBuffer) {
  const Key key = TestKey(10);
  for (size_t n = 0; n < 80; ++n) {
    const Bytes plain = Pattern(n);
    const Bytes expected = *Encrypt(plain, key);
    // Starting lengths run 0, 7, up to 98, some below and some above the sealed size n + 16, so
    // the string is grown in some passes and cut in others.
    for (size_t start = 0; start < 100; start += 7) {
      std::string sealed(start, 'x');
      ASSERT_TRUE(EncryptTo(plain, key, sealed));
      ASSERT_EQ(Bytes(sealed.begin(), sealed.end()), expected) << n << " " << start;
      std::string opened(start, 'y');
      ASSERT_TRUE(DecryptTo(AsBytes(sealed), key, opened));
      ASSERT_EQ(Bytes(opened.begin(), opened.end()), plain) << n << " " << start;
    }
  }
}

TEST(EncryptTo, InputInsideOutputBuffer) {
  const Key key = TestKey(7);
  const Bytes plain = Pattern(300);
  auto expected = Encrypt(plain, key);
  ASSERT_TRUE(expected);

  // Sealing needs 16 bytes more than the string holds, so resizing it in place could move the
  // input while it is still being read.
  std::string buf(plain.begin(), plain.end());
  ASSERT_TRUE(EncryptTo(AsBytes(buf), key, buf));
  EXPECT_EQ(Bytes(buf.begin(), buf.end()), *expected);
  ASSERT_TRUE(DecryptTo(AsBytes(buf), key, buf));
  EXPECT_EQ(Bytes(buf.begin(), buf.end()), plain);
}

// Alternating keys on one thread must give the same results as fresh set-ups.
TEST(EncryptTo, AlternatingKeysAndDirections) {
  const Bytes plain = Pattern(100);
  const Key k1 = TestKey(8), k2 = TestKey(9);
  auto c1 = Encrypt(plain, k1), c2 = Encrypt(plain, k2);
  ASSERT_TRUE(c1 && c2);
  // The refused opening leaves the thread's decryption context loaded with k2 after a bad tag, and
  // the next line must still succeed with k1. From the second round on, that refusal itself starts
  // with k2 already loaded, so the path that keeps the key is covered as well.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(*Encrypt(plain, k1), *c1);
    EXPECT_FALSE(Decrypt(*c1, k2));
    EXPECT_EQ(*Decrypt(*c1, k1), plain);
    EXPECT_EQ(*Encrypt(plain, k2), *c2);
    EXPECT_EQ(*Decrypt(*c2, k2), plain);
  }
}

TEST(EncryptTo, ManyThreads) {
  const Bytes plain = Pattern(4096);
  std::vector<Bytes> expected;
  // Filled before any thread starts and only read afterwards, so it needs no lock.
  for (uint8_t t = 0; t < 4; ++t) expected.push_back(*Encrypt(plain, TestKey(t)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (uint8_t t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads run; the rest is by
    // reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      std::string sealed, opened;
      for (int i = 0; i < 500; ++i) {
        // Each thread cycles through all four keys from a different start: thread 1 uses 1, 2, 3,
        // 0.
        const Key key = TestKey(static_cast<uint8_t>((t + i) % 4));
        if (!EncryptTo(plain, key, sealed) || Bytes(sealed.begin(), sealed.end()) != expected[(t + i) % 4] ||
            !DecryptTo(AsBytes(sealed), key, opened) || Bytes(opened.begin(), opened.end()) != plain) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Keys, NewEncryptionKeysDiffer) {
  EXPECT_NE(NewEncryptionKey(), NewEncryptionKey());
}

TEST(Sha256, KnownDigests) {
  auto hex = [](const std::array<uint8_t, 32>& d) { return HexEncode(d); };
  EXPECT_EQ(hex(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(Sha256(AsBytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RandomBytes, FillsBuffer) {
  // Both start as zeros, so a call that wrote nothing would leave them equal and fail the
  // comparison.
  Bytes a(64, 0), b(64, 0);
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  EXPECT_NE(a, b);
  // An empty span skips the loop and counts as success.
  EXPECT_TRUE(RandomBytes({}));
}

}  // namespace
}  // namespace tovel::crypt
