// UTF-8 as the protocol and the tools accept it: no overlong forms, no
// surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovel {

struct Utf8Char {
  char32_t code = 0;
  size_t length = 0;  // 1 to 4; 0 when there is no valid character
};

// The character at the start of s; length 0 when s is empty or does not
// start with a valid sequence (truncated, overlong, a surrogate, too large).
Utf8Char DecodeUtf8(std::string_view s);

// The length of the valid sequence at the start of s (1 to 4), else 0.
inline size_t Utf8SequenceLength(std::string_view s) { return DecodeUtf8(s).length; }

// Whether all of s is valid UTF-8 (the empty text is).
bool ValidUtf8(std::string_view s);

}  // namespace tovel
