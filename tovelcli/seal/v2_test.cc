// The second format: derived keys, random-nonce blocks and values bound to
// their place, deterministic AES-SIV names; and everything it refuses.
#include <gtest/gtest.h>

#include <set>

#include "tovelcli/seal/format.h"

namespace tovelcli::seal {
namespace {

namespace crypt = tovel::crypt;

// Fills every byte from one seed, wrapping modulo 256, so two different seeds differ in every
// byte: KeyOf(5) starts 5, 18, 31 and KeyOf(6) starts 6, 19, 32.
crypt::Key KeyOf(uint8_t seed) {
  crypt::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 13);
  return k;
}

// One content key yields a separate key for each label, which lets the layout test rebuild the
// block, name and value keys by itself.
crypt::Bytes Derived(const crypt::Key& key, std::string_view label, size_t n) {
  return crypt::HkdfSha256(key, crypt::AsBytes(label), n).value();
}

// Puts a into bytes 0 to 7 and b into bytes 8 to 15, most significant byte first. At i = 0 the low
// byte of a lands in out[7], at i = 7 its top byte lands in out[0].
crypt::Bytes BigEndian(uint64_t a, uint64_t b) {
  crypt::Bytes out(16);
  for (int i = 0; i < 8; ++i) {
    out[7 - i] = uint8_t(a >> (8 * i));
    out[15 - i] = uint8_t(b >> (8 * i));
  }
  return out;
}

std::string Text(const crypt::Bytes& b) { return std::string(b.begin(), b.end()); }

class V2Format : public ::testing::Test {
 protected:
  // A failed seal is recorded by EXPECT and the test goes on with whatever is in out; ASSERT needs
  // a function returning void.
  std::string Block(uint64_t inode, uint64_t index, std::string_view plain) {
    std::string out;
    EXPECT_TRUE(f_->SealBlock(inode, index, plain, out));
    return out;
  }

  // Must stay declared before f_: members are initialised in declaration order, and MakeFormat
  // reads this key.
  const crypt::Key key_ = KeyOf(5);
  std::unique_ptr<ContentFormat> f_ = MakeFormat(Format::V2, key_).value();
};

TEST_F(V2Format, RoundTripsAndSizes) {
  EXPECT_EQ(f_->Id(), Format::V2);
  // 12 bytes of nonce in front and 16 of tag behind. Nothing is padded, so 1 byte seals to 29 and
  // 4096 bytes to 4124.
  EXPECT_EQ(BlockOverhead(Format::V2), 28u);
  for (size_t size : {size_t{1}, size_t{5}, size_t{4095}, size_t{4096}}) {
    std::string plain(size, 'p'), back;
    std::string sealed = Block(7, 3, plain);
    EXPECT_EQ(sealed.size(), size + 28);
    ASSERT_TRUE(f_->OpenBlock(7, 3, sealed, back));
    EXPECT_EQ(back, plain);
  }
  for (std::string name : {std::string("a"), std::string(".."), std::string("naïve name"), std::string(255, 'x')}) {
    auto sealed = f_->SealName(name).value();
    EXPECT_EQ(f_->OpenName(sealed), name);
    EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto xname = f_->SealXattrName(name).value();
    EXPECT_EQ(f_->OpenXattrName(xname), name);
  }
  EXPECT_TRUE(f_->SealsXattrs());
  // The explicit length 3 keeps the leading zero byte, where a plain C string would end at once.
  // An empty value still seals to 28 bytes.
  for (std::string value : {std::string(), std::string("\0v\xff", 3)}) {
    auto sealed = f_->SealXattrValue(9, "user.a", value).value();
    EXPECT_EQ(sealed.size(), value.size() + 28);
    EXPECT_EQ(f_->OpenXattrValue(9, "user.a", sealed), value);
  }
}

// The layout of format.h, rebuilt from the primitives.
TEST_F(V2Format, KeysAndLayoutAsDocumented) {
  // Keys are derived here independently, so a changed label or layout fails this test even when
  // sealing and opening still agree with each other. The name key is 64 bytes because AES-SIV
  // splits its key into two halves.
  const auto blockKey = Derived(key_, "vorn v2 block key", 32);
  const auto nameKey = Derived(key_, "vorn v2 name key", 64);
  const auto valueKey = Derived(key_, "vorn v2 xattr value key", 32);
  crypt::Key bk, vk;
  std::copy(blockKey.begin(), blockKey.end(), bk.begin());
  std::copy(valueKey.begin(), valueKey.end(), vk.begin());

  // All sixteen bytes of the place differ, so a swapped pair or a wrong byte order would show. The
  // nonce is random, so the block is opened rather than compared.
  std::string sealed = Block(0x0102030405060708, 0x1112131415161718, "block");
  EXPECT_EQ(Text(crypt::OpenRandomNonce(bk, crypt::AsBytes(sealed), BigEndian(0x0102030405060708, 0x1112131415161718))
                     .value()),
            "block");

  // SIV output depends only on its inputs, so names can be compared exactly.
  EXPECT_EQ(f_->SealName("file"), crypt::Base64UrlEncode(crypt::SivSeal(nameKey, crypt::AsBytes("file")).value()));
  EXPECT_EQ(f_->SealXattrName("user.a"),
            crypt::Base64UrlEncode(crypt::SivSeal(nameKey, crypt::AsBytes("user.a"), crypt::AsBytes("xattr")).value()));

  auto value = f_->SealXattrValue(0x2A, "user.a", "v").value();
  // With 0 in the first half, the inode fills the last eight bytes. Its fixed width marks where
  // the name begins, so no separator is needed.
  crypt::Bytes ad = BigEndian(0, 0x2A);
  ad.erase(ad.begin(), ad.begin() + 8);  // the inode alone, then the name
  ad.insert(ad.end(), {'u', 's', 'e', 'r', '.', 'a'});
  EXPECT_EQ(Text(crypt::OpenRandomNonce(vk, crypt::AsBytes(value), ad).value()), "v");
}

TEST_F(V2Format, EqualPlaintextsGiveDifferentCiphertexts) {
  std::set<std::string> seen;
  const std::string zeros(4096, '\0');
  for (int i = 0; i < 8; ++i) seen.insert(Block(3, 0, zeros));   // the same place, again and again
  for (uint64_t i = 1; i < 9; ++i) seen.insert(Block(3, i, zeros));  // a file of zero blocks
  // Eight sealings of index 0 and one each of indices 1 to 8; the set would merge any repeat.
  EXPECT_EQ(seen.size(), 16u);
  // No two share a nonce, so no keystream is shared either.
  std::set<std::string> nonces;
  // Nonces are counted separately because the place is authenticated: blocks of different indices
  // would differ in their tags even under a repeated nonce.
  for (auto& s : seen) nonces.insert(s.substr(0, 12));
  EXPECT_EQ(nonces.size(), 16u);
  EXPECT_NE(f_->SealXattrValue(1, "user.a", "v"), f_->SealXattrValue(1, "user.a", "v"));
}

TEST_F(V2Format, NamesAreDeterministicAndKeptApartFromAttributeNames) {
  EXPECT_EQ(f_->SealName("a"), f_->SealName("a"));
  EXPECT_NE(f_->SealName("a"), f_->SealName("b"));
  EXPECT_NE(f_->SealName("a"), f_->SealXattrName("a"));
  // Both kinds of name share one key; the associated data "xattr" is what makes each opener refuse
  // the other's output.
  EXPECT_FALSE(f_->OpenXattrName(f_->SealName("a").value()));
  EXPECT_FALSE(f_->OpenName(f_->SealXattrName("a").value()));
  auto v1 = MakeFormat(Format::V1, key_).value();
  EXPECT_NE(f_->SealName("a"), v1->SealName("a"));
}

TEST_F(V2Format, BlocksThatDoNotOpen) {
  const std::string plain = "private text";
  const std::string good = Block(3, 1, plain);
  auto other = MakeFormat(Format::V2, KeyOf(6)).value();
  std::string foreign;
  ASSERT_TRUE(other->SealBlock(3, 1, plain, foreign));
  auto v1 = MakeFormat(Format::V1, key_).value();
  std::string v1Block;
  ASSERT_TRUE(v1->SealBlock(3, 1, plain, v1Block));
  auto flip = [&](size_t at) {
    std::string s = good;
    s[at] ^= 0x01;
    return s;
  };
  // The 12 bytes of plain seal to 40: nonce at 0 to 11, ciphertext at 12 to 23, tag at 24 to 39.
  // In the last case the attribute name spells index 1 as eight big-endian bytes, so its
  // associated data equals that of block (3, 1), and only the separate value key makes it fail.
  struct Case {
    const char* what;
    uint64_t inode, index;
    std::string sealed;
  } cases[] = {
      {"moved to another index", 3, 2, good},
      {"moved to another file", 4, 1, good},
      {"a bit flipped in the nonce", 3, 1, flip(0)},
      {"a bit flipped in the ciphertext", 3, 1, flip(12)},
      {"a bit flipped in the tag", 3, 1, flip(good.size() - 1)},
      {"the nonce cut short", 3, 1, good.substr(1)},
      {"shorter than nonce and tag", 3, 1, good.substr(0, 27)},
      {"empty", 3, 1, ""},
      {"sealed under another content key", 3, 1, foreign},
      {"a v1 block", 3, 1, v1Block},
      {"an attribute value of the same place", 3, 1, f_->SealXattrValue(3, std::string("\0\0\0\0\0\0\0\1", 8), plain).value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled beforehand: a refused block must not leave the plaintext here, though out need not be
    // cleared.
    std::string out = "left over";
    auto r = f_->OpenBlock(c.inode, c.index, c.sealed, out);
    ASSERT_FALSE(r);
    // Every cause gives the same error, even input too short to hold a nonce and a tag.
    EXPECT_EQ(r.error().msg, crypt::kAuthFailed);
    EXPECT_EQ(out.find(plain), std::string::npos);
  }
}

TEST_F(V2Format, NamesAndValuesThatDoNotOpen) {
  auto other = MakeFormat(Format::V2, KeyOf(6)).value();
  std::string name = f_->SealName("secret").value();
  std::string flipped = name;
  // Swapping in A or B always changes the character yet stays in the alphabet, so the name still
  // decodes and has to fail authentication.
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  // The sealed name is 22 bytes or 30 characters; 20 characters decode to 15 bytes, less than the
  // 16-byte SIV tag. Refusing an added "=" keeps one sealed name from having two spellings.
  for (const auto& bad : {other->SealName("secret").value(), flipped, name.substr(0, 20), std::string(), name + "="}) {
    EXPECT_FALSE(f_->OpenName(bad)) << bad;
  }
  EXPECT_FALSE(f_->OpenXattrName(other->SealXattrName("user.a").value()));

  auto value = f_->SealXattrValue(3, "user.a", "v").value();
  EXPECT_FALSE(f_->OpenXattrValue(4, "user.a", value));  // another file
  EXPECT_FALSE(f_->OpenXattrValue(3, "user.b", value));  // another attribute
  EXPECT_FALSE(f_->OpenXattrValue(3, "user.a", value.substr(1)));
  EXPECT_FALSE(other->OpenXattrValue(3, "user.a", value));
  EXPECT_FALSE(f_->OpenXattrValue(3, "user.a", "v"));  // a value stored in the clear
}

}  // namespace
}  // namespace tovelcli::seal
