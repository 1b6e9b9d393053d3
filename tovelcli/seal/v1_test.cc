// The first format, byte for byte as existing accounts hold it: names and
// blocks are AES-256-GCM with the key's first 12 bytes as nonce.
#include <gtest/gtest.h>

#include "tovelcli/seal/format.h"

namespace tovelcli::seal {
namespace {

namespace crypt = tovel::crypt;

// Bytes 1, 8, 15 and so on: all different, so a nonce taken from the wrong part of the key would
// change the expected texts.
crypt::Key TestKey() {
  crypt::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 1);
  return k;
}

// Builds the expected text from the crypt primitives alone, so the format is checked against
// something other than itself.
std::string Sealed(std::string_view name, const crypt::Key& key) {
  auto c = crypt::Encrypt(crypt::AsBytes(name), key);
  return crypt::Base64UrlEncode(*c);
}

std::string Plain(std::string_view sealed, const crypt::Key& key) {
  auto raw = crypt::Base64UrlDecode(sealed);
  EXPECT_TRUE(raw.has_value());
  auto p = crypt::Decrypt(*raw, key);
  EXPECT_TRUE(p.has_value());
  return std::string(p->begin(), p->end());
}

class V1Format : public ::testing::Test {
 protected:
  const crypt::Key key_ = TestKey();
  std::unique_ptr<ContentFormat> f_ = MakeFormat(Format::V1, key_).value();
};

// Splitting happens at each slash and empty components stay empty, so leading, trailing and
// doubled slashes survive. "." and ".." are sealed like other names.
TEST_F(V1Format, PathComponentsAreSealedAndSeparatorsKept) {
  const std::string a = Sealed("a", key_);
  const std::string longName(255, 'x');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/", "/"},
      {"", ""},
      {"/a", "/" + a},
      {"/a/", "/" + a + "/"},
      {"a//a", a + "//" + a},
      {"/d/d", "/" + Sealed("d", key_) + "/" + Sealed("d", key_)},
      {"/" + longName, "/" + Sealed(longName, key_)},
      {"/./..", "/" + Sealed(".", key_) + "/" + Sealed("..", key_)},
  };
  // One byte plus the 16-byte tag is 17 bytes, or 23 characters of unpadded base64. A 255-byte
  // name gives 271 bytes and 362 characters.
  EXPECT_EQ(a.size(), 23u);
  EXPECT_EQ(Sealed(longName, key_).size(), 362u);
  for (const auto& c : cases) EXPECT_EQ(SealPath(*f_, c.in), c.want) << c.in;
}

// A fixed key and nonce make sealing deterministic, which is what lets a path be looked up by its
// sealed text.
TEST_F(V1Format, SameNameSameTextInEveryPath) {
  auto oldpath = SealPath(*f_, "/a").value(), newpath = SealPath(*f_, "/b/a").value();
  auto last = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  EXPECT_EQ(last(oldpath), last(newpath));
  // Two components of one byte, 23 characters apiece, with a slash before each: 48.
  EXPECT_EQ(newpath.size(), 1 + 23 + 1 + 23u);
  EXPECT_EQ(Plain(last(newpath), key_), "a");
  EXPECT_EQ(f_->OpenName(last(newpath)), "a");
}

TEST_F(V1Format, BlocksAreTheFixedNonceCiphertextWhateverTheirPlace) {
  std::string sealed, again, plain;
  ASSERT_TRUE(f_->SealBlock(3, 4, std::string(4096, 'q'), sealed));
  EXPECT_EQ(sealed.size(), 4112u);
  auto want = crypt::Encrypt(crypt::AsBytes(std::string(4096, 'q')), key_);
  EXPECT_EQ(sealed, std::string(want->begin(), want->end()));
  // Another inode and index, yet the same bytes as for inode 3, block 4.
  ASSERT_TRUE(f_->SealBlock(9, 0, std::string(4096, 'q'), again));
  EXPECT_EQ(again, sealed);  // v1 does not bind a block to its place
  ASSERT_TRUE(f_->OpenBlock(9, 0, sealed, plain));
  EXPECT_EQ(plain, std::string(4096, 'q'));
  EXPECT_EQ(BlockOverhead(Format::V1), 16u);
}

TEST_F(V1Format, AttributesTravelInTheClear) {
  EXPECT_FALSE(f_->SealsXattrs());
  // The length is given because the value starts with a zero byte, at which a plain C string would
  // end.
  const std::string value("\0v\xff", 3);
  EXPECT_EQ(f_->SealXattrName("user.tag"), "user.tag");
  EXPECT_EQ(f_->SealXattrValue(3, "user.tag", value), value);
  EXPECT_EQ(f_->OpenXattrValue(3, "user.tag", value), value);
}

TEST_F(V1Format, NamesAndBlocksThatDoNotOpen) {
  auto otherKey = key_;
  otherKey[0] ^= 1;
  struct Case {
    const char* what;
    std::string name;
  } cases[] = {
      {"empty name is too short for a tag", ""},
      {"sealed under another key", Sealed("x", otherKey)},
      {"padded base64", Sealed("x", key_) + "="},
      {"not base64", "not base64!"},
  };
  for (const auto& c : cases) EXPECT_FALSE(f_->OpenName(c.name)) << c.what;

  auto sealed = crypt::Encrypt(crypt::AsBytes("hello"), key_);
  std::string text(sealed->begin(), sealed->end()), plain;
  ASSERT_TRUE(f_->OpenBlock(0, 0, text, plain));
  EXPECT_EQ(plain, "hello");
  // The tag is the end of the sealed text, so the ciphertext itself is untouched and the refusal
  // comes from authentication.
  text.back() ^= 1;  // the tag no longer authenticates
  auto r = f_->OpenBlock(0, 0, text, plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, crypt::kAuthFailed);
}

TEST(FormatOf, WhatTheServerAnnounces) {
  EXPECT_EQ(FormatOf(0), Format::V1);  // a server that sends nothing
  EXPECT_EQ(FormatOf(1), Format::V1);
  EXPECT_EQ(FormatOf(2), Format::V2);
  // The first number past the known formats and the largest one; the message ends with the number
  // received, such as " 3".
  for (uint32_t unknown : {3u, 0xFFFFFFFFu}) {
    auto r = FormatOf(unknown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, std::string(kUnknownFormat) + " " + std::to_string(unknown));
  }
}

}  // namespace
}  // namespace tovelcli::seal
