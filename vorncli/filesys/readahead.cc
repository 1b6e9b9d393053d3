#include "vorncli/filesys/readahead.h"

#include <algorithm>

namespace vorncli::filesys {

void ReadAhead::Begin(uint64_t first, uint64_t last) {
  sequential_ = started_ && (first == next_ || (first >= winStart_ && first <= winEnd_));
  started_ = true;
  last_ = last;
  next_ = last + 1;
}

uint64_t ReadAhead::Fetch(uint64_t miss, uint64_t room) {
  const uint64_t own = miss <= last_ ? last_ - miss + 1 : 1;
  uint64_t count = own;
  if (sequential_) count = std::max(own, std::clamp(lastCount_ * 2, kFirstWindow, kMaxWindow));
  count = std::min(count, kMaxWindow);
  lastCount_ = count;
  if (room > 0) count = std::min(count, room);
  // A later miss of the same read (one longer than a window) continues it.
  sequential_ = true;
  winStart_ = miss;
  winEnd_ = miss + count < miss ? UINT64_MAX : miss + count;
  return count;
}

}  // namespace vorncli::filesys
