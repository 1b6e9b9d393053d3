/*
 * Runs the decoder over a table of valid and refused byte strings, and the whole-text check over
 * texts that are good throughout or bad at the start or the end. In the table a length of 0 marks
 * a refusal.
 */
#include "tovellib/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tovel {
namespace {

TEST(Utf8, DecodesOrRefusesTheFirstCharacter) {
  struct Case {
    std::string bytes;
    char32_t code;
    size_t length;  // 0: refused
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\x7f", 0x7f, 1},
      {"\xc3\xbc", U'ü', 2},
      {"\xe2\x82\xac", U'€', 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},           // the largest character
      {"\xc3\xbcz", U'ü', 2},                      // only the first character
      {"", 0, 0},                                  // nothing
      {"\x80", 0, 0},                              // a lone continuation byte
      {"\xc3", 0, 0},                              // truncated
      {"\xe2\x82", 0, 0},                          // truncated
      {"\xc3z", 0, 0},                             // continuation missing
      {"\xc0\xaf", 0, 0},                          // overlong '/'
      {"\xe0\x80\xaf", 0, 0},                      // overlong '/'
      {"\xf0\x80\x80\xaf", 0, 0},                  // overlong '/'
      {"\xed\xa0\x80", 0, 0},                      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},                  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0},              // a five-byte form
      {"\xff", 0, 0},
  };
  for (const Case& c : cases) {
    const Utf8Char got = DecodeUtf8(c.bytes);
    // PrintToString escapes the bytes, so a malformed sequence stays readable in the failure
    // message.
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(Utf8SequenceLength(c.bytes), c.length) << testing::PrintToString(c.bytes);
    // A refusal is told by its length, so the code of a refused row is not compared.
    if (c.length != 0) {
      EXPECT_EQ(got.code, c.code) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Utf8, ValidOnlyWhenEveryCharacterIs) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("plain/ascii.txt"));
  EXPECT_TRUE(ValidUtf8("/日本語/ü€😀"));
  // The length 10 counts the NUL and the six bytes after it; built from the literal alone, the
  // string would end at "nul".
  EXPECT_TRUE(ValidUtf8(std::string("nul\0inside", 10)));
  EXPECT_FALSE(ValidUtf8("ok then \xff"));
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80 surrogate first"));
  // The ASCII part passes, then E2 announces three bytes where two are left.
  EXPECT_FALSE(ValidUtf8("cut at the end \xe2\x82"));
}

}  // namespace
}  // namespace tovel
