// Hex decoding of arbitrary text: never crashes, and whatever decodes
// encodes back to the same text up to letter case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovellib/crypt/crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = tovel::crypt::HexDecode(text);
  if (!decoded) return 0;
  const std::string again = tovel::crypt::HexEncode(*decoded);
  if (again.size() != size) abort();
  for (size_t i = 0; i < size; ++i) {
    if (again[i] != std::tolower(static_cast<unsigned char>(text[i]))) abort();
  }
  return 0;
}
