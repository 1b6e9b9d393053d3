// bcrypt hash-text parsing and comparison on arbitrary input: never crashes,
// and only a well-formed 60-character text can match. 60-character texts whose
// cost field reads above 6 are skipped so each run stays fast (a well-formed
// one would cost 2^cost rounds); every other text is refused before hashing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovellib/crypt/crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: the hash text, optionally followed by '\n' and the password bytes.
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t split = all.find('\n');
  const std::string_view text = all.substr(0, split);
  const std::string_view password = split == std::string_view::npos ? std::string_view() : all.substr(split + 1);

  if (text.size() == 60 && text[4] >= '0' && text[4] <= '9' && text[5] >= '0' && text[5] <= '9' &&
      (text[4] - '0') * 10 + (text[5] - '0') > 6) {
    return 0;
  }
  auto result = tovel::crypt::BcryptCompare(text, tovel::crypt::AsBytes(password));
  if (result && text.size() != 60) abort();  // only a 60-character text can match
  return 0;
}
