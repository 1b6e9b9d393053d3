/*
 * Checks the unpadded URL-safe base64 and the hex codec against fixed vectors, round trips and
 * malformed input. The refusal tables compare the complete error text, so the wording and the
 * reported byte position are fixed here along with the decoded bytes. Tests share no state, only a
 * helper that turns text into the byte vector a decoder returns.
 */
#include <gtest/gtest.h>

#include "tovellib/crypt/crypt.h"

namespace tovel::crypt {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64Url, EncodesRfc4648Vectors) {
  struct Case {
    std::string_view plain, text;
  };
  const Case cases[] = {
      {"", ""},          {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64UrlEncode(AsBytes(c.plain)), c.text);
    auto decoded = Base64UrlDecode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, B(c.plain));
  }
}

TEST(Base64Url, UsesUrlAlphabet) {
  // The 24 bits split into the 6-bit groups 62, 63, 62, 63, which are the two characters where
  // this alphabet differs from standard base64.
  const Bytes data = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Base64UrlEncode(data), "-_-_");
  EXPECT_EQ(*Base64UrlDecode("-_-_"), data);
}

TEST(Base64Url, RoundTripsAllLengths) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    auto text = Base64UrlEncode(data);
    // One byte gives (4 + 2) / 3 = 2 characters and four bytes give 18 / 3 = 6, which is the
    // length without padding.
    EXPECT_EQ(text.size(), (data.size() * 4 + 2) / 3);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = Base64UrlDecode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    data.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
}

TEST(Base64Url, RefusesBadInput) {
  struct Case {
    std::string_view text, error;
  };
  // The position is that of the first refused character, or of the last character when only the
  // length is wrong: "Zm9vY" has 5 characters, so byte 4. The case with a zero byte gives its
  // length explicitly because a plain literal would end there.
  const Case cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},      // padding
      {"Zm9v=", "illegal base64 data at input byte 4"},     // padding
      {"Zm+v", "illegal base64 data at input byte 2"},      // standard alphabet
      {"Zm/v", "illegal base64 data at input byte 2"},      // standard alphabet
      {"Zm9v\nYmFy", "illegal base64 data at input byte 4"},  // newline
      {"Zm 9", "illegal base64 data at input byte 2"},
      {std::string_view("Z\0g", 3), "illegal base64 data at input byte 1"},
      {"Z", "illegal base64 data at input byte 0"},         // impossible length
      {"Zm9vY", "illegal base64 data at input byte 4"},     // impossible length
  };
  for (const auto& c : cases) {
    auto r = Base64UrlDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().msg, c.error) << c.text;
  }
}

// Unused low bits in the last character are ignored, as in Go's
// base64.RawURLEncoding without Strict().
TEST(Base64Url, IgnoresUnusedTrailingBits) {
  // 'h' is 33 (100001) where the encoder writes 'g', 32 (100000); the last four bits are dropped,
  // so both decode to 0x66.
  EXPECT_EQ(*Base64UrlDecode("Zh"), B("f"));
  EXPECT_EQ(*Base64UrlDecode("Zm9"), B("fo"));
}

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(HexEncode({}), "");
  EXPECT_EQ(HexEncode(Bytes{0x00, 0x0f, 0xab, 0xff}), "000fabff");
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(*HexDecode("000fabff"), (Bytes{0x00, 0x0f, 0xab, 0xff}));
  EXPECT_EQ(*HexDecode("000FABFF"), (Bytes{0x00, 0x0f, 0xab, 0xff}));
  EXPECT_EQ(*HexDecode("aBcD"), *HexDecode("AbCd"));
  EXPECT_TRUE(HexDecode("")->empty());
}

TEST(Hex, RefusesBadInput) {
  struct Case {
    std::string_view text, error;
  };
  // The 0xff literal is split because the hex escape would otherwise swallow the following 0. Its
  // message quotes the byte as code point U+00FF, which is c3 bf in UTF-8.
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"a", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g", "encoding/hex: invalid byte: U+0067 'g'"},  // bad character wins over odd length
      {"zz00", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0x12", "encoding/hex: invalid byte: U+0078 'x'"},
      {std::string_view("\0\0", 2), "encoding/hex: invalid byte: U+0000"},
      {"\xff" "0", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().msg, c.error) << c.text;
  }
}

TEST(Hex, RoundTripsEveryByte) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(*HexDecode(HexEncode(all)), all);
}

}  // namespace
}  // namespace tovel::crypt
