/*
 * Converts between Instant, protobuf timestamps, timespec and system_clock time points. All of
 * these conversions pass through Normalised, so their nanoseconds come out in 0..999999999.
 * ValidTimestamp looks at the raw field instead, since normalising first would hide a value out of
 * range.
 */
#include "tovellib/time_convert.h"

namespace tovel {

Instant Normalised(int64_t sec, int64_t nsec) {
  int64_t carry = nsec / kNanosPerSecond;
  int64_t rest = nsec % kNanosPerSecond;
  // C++ division truncates toward zero, so a negative remainder borrows one second. For -1 ns,
  // carry is 0 and rest is -1, which become -1 and 999999999.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --carry;
  }
  return Instant{sec + carry, static_cast<int32_t>(rest)};
}

Instant InstantOf(const struct timespec& t) { return Normalised(t.tv_sec, t.tv_nsec); }

Instant InstantOf(const google::protobuf::Timestamp& t) { return Normalised(t.seconds(), t.nanos()); }

Instant InstantOf(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return Normalised(0, ns);
}

Instant WallClockNow() {
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return InstantOf(ts);
}

void SetTimestamp(google::protobuf::Timestamp* ts, Instant t) {
  const Instant n = Normalised(t.sec, t.nsec);
  ts->set_seconds(n.sec);
  ts->set_nanos(n.nsec);
}

struct timespec TimespecOf(const google::protobuf::Timestamp& t) {
  const Instant n = InstantOf(t);
  struct timespec ts{};
  ts.tv_sec = static_cast<time_t>(n.sec);
  ts.tv_nsec = n.nsec;
  return ts;
}

bool ValidTimestamp(const google::protobuf::Timestamp& t) { return t.nanos() >= 0 && t.nanos() < kNanosPerSecond; }

}  // namespace tovel
