// The output buffers of the ciphers: a std::string or Bytes that is written
// whole right after it is sized.
#pragma once

#include <string>

#include "tovellib/crypt/crypt.h"

namespace tovel::crypt {

// Whether in lies in the memory out owns (its capacity): writing out would
// then overwrite the input while it is being read.
inline bool Overlaps(ByteView in, const std::string& out) {
  if (in.empty() || out.capacity() == 0) return false;
  auto* a = reinterpret_cast<const char*>(in.data());
  const char* b = out.data();
  return a < b + out.capacity() && b < a + in.size();
}

// Resizes without zero-filling where the container allows it: every byte is
// written right after.
// The callback returns `n` itself, not its second argument: g++ 12's
// library passes the grown capacity there when it reallocates.
// Emptied first: growing a string that still holds (say) the last block's
// plain text would copy those bytes over to the new buffer for nothing.
inline void ResizeForOverwrite(std::string& s, size_t n) {
  s.clear();
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}
inline void ResizeForOverwrite(Bytes& b, size_t n) { b.resize(n); }

}  // namespace tovel::crypt
