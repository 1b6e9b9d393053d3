// Inputs of the cipher and key-derivation tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tovellib/crypt/crypt.h"

namespace tovel::crypt::testing {

// A key whose bytes follow from seed: another seed, another key.
inline Key TestKey(uint8_t seed) {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 7 * i);
  return key;
}

// n bytes that vary with their offset, so a byte from the wrong place shows.
inline Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 5);
  return b;
}

// Hex text with blanks allowed, as the RFCs print it.
inline Bytes H(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  return HexDecode(digits).value();
}

}  // namespace tovel::crypt::testing
