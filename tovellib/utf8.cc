/*
 * Decodes one character from the front of a byte string under strict rules, and checks a whole
 * text by decoding it one character after another. A refused sequence comes back as length 0,
 * which ends the check.
 */
#include "tovellib/utf8.h"

#include <cstdint>

namespace tovel {

Utf8Char DecodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t code;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return {};
    code = (code << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: C0 AF decodes to 0x2F, below the two-byte minimum 0x80.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, n};
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {  // the common case: ASCII
      ++i;
      continue;
    }
    const size_t n = DecodeUtf8(s.substr(i)).length;
    // Without this return, a length of 0 would leave i in place and the loop would not end.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace tovel
