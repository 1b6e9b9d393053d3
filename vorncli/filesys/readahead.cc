#include "vorncli/filesys/readahead.h"

#include <algorithm>

namespace vorncli::filesys {

namespace {

uint64_t addCapped(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace

void ReadAhead::Begin(uint64_t first, uint64_t last) {
  // The stream reaches as far as it has fetched. A read that starts a little
  // behind the previous one still belongs to it: the host hands over parallel
  // reads of one sequential reader in any order.
  const uint64_t reach = std::max({next_, winEnd_, horizon_});
  const uint64_t behind = next_ - std::min(next_, kMaxWindow);
  streaming_ = started_ && ((first >= winStart_ && first <= winEnd_) || (first >= behind && first <= reach));
  sequential_ = streaming_;
  if (!streaming_) horizon_ = 0;  // a seek: nothing more is fetched ahead of the old stream
  started_ = true;
  window_ = 0;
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
  winEnd_ = addCapped(miss, count);
  if (streaming_) horizon_ = std::max(horizon_, winEnd_);
  return count;
}

std::optional<ReadAhead::Span> ReadAhead::Ahead(uint64_t end, uint64_t windows, uint64_t most) {
  if (!streaming_ || windows == 0 || most == 0 || last_ == UINT64_MAX) return std::nullopt;
  // The window grows once per read, so the blocks ahead grow with the stream.
  if (window_ == 0) window_ = std::min(std::clamp(lastCount_ * 2, kFirstWindow, kMaxWindow), most);
  const uint64_t window = window_;
  const uint64_t reach = windows > most / window ? most : windows * window;
  const uint64_t target = std::min(end, addCapped(next_, reach));
  const uint64_t start = std::max(horizon_, next_);
  if (start >= target) return std::nullopt;
  const uint64_t count = std::min(window, target - start);
  // Whole windows only, but for the file's last: a short one costs a request
  // for little, and the next read makes room for a whole one.
  if (count < window && target < end) return std::nullopt;
  lastCount_ = window;
  horizon_ = start + count;
  return Span{start, count};
}

}  // namespace vorncli::filesys
