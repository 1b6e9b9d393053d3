// Wall-clock times as the protocol carries them (protobuf Timestamp), as the
// host's file system passes them (timespec) and as the clocks give them.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

#include <google/protobuf/timestamp.pb.h>

namespace tovel {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Seconds since the epoch and nanoseconds; normalised: 0 <= nsec < 1e9.
struct Instant {
  int64_t sec = 0;
  int32_t nsec = 0;
  bool operator==(const Instant&) const = default;
};

// Carries the nanoseconds into the seconds by floor division, so -1 ns is
// -1 s + 999999999 ns.
Instant Normalised(int64_t sec, int64_t nsec);

Instant InstantOf(const struct timespec& t);
Instant InstantOf(const google::protobuf::Timestamp& t);
Instant InstantOf(std::chrono::system_clock::time_point t);

// The wall clock (CLOCK_REALTIME) now.
Instant WallClockNow();

// Sets *ts to t, normalised.
void SetTimestamp(google::protobuf::Timestamp* ts, Instant t);

struct timespec TimespecOf(const google::protobuf::Timestamp& t);

// Whether a received time has its nanoseconds in 0..999999999.
bool ValidTimestamp(const google::protobuf::Timestamp& t);

}  // namespace tovel
