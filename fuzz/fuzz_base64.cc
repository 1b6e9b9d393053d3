// Base64url decoding of arbitrary text: never crashes, and whatever decodes
// encodes back to a text that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovellib/crypt/crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = tovel::crypt::Base64UrlDecode(text);
  if (!decoded) return 0;
  if (decoded->size() != size * 3 / 4) abort();
  const std::string again = tovel::crypt::Base64UrlEncode(*decoded);
  if (again.size() != size) abort();
  auto redecoded = tovel::crypt::Base64UrlDecode(again);
  if (!redecoded || *redecoded != *decoded) abort();
  return 0;
}
