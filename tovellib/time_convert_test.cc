/*
 * Checks the time conversions with fixed values and against the running clock. A table of seconds
 * and nanoseconds goes through Normalised directly and, where the values fit, through a received
 * and an outgoing Timestamp as well. One instant then travels through the other forms and back,
 * and the current time is bracketed between two system_clock readings.
 */
#include "tovellib/time_convert.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tovel {
namespace {

// Stores both fields as given, without normalising, so that tests can pass nanoseconds that are
// out of range.
google::protobuf::Timestamp Stamp(int64_t sec, int32_t nanos) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(sec);
  ts.set_nanos(nanos);
  return ts;
}

TEST(TimeConvert, NormalisesByFloorDivision) {
  struct Case {
    int64_t sec, nsec;
    Instant want;
  };
  // The row with exactly -1'000'000'000 ns leaves a remainder of 0, so nothing is borrowed. The
  // last row does borrow: carry goes from -1 to -2, and -3 - 2 gives -5.
  const Case cases[] = {
      {5, 0, {5, 0}},
      {5, 999'999'999, {5, 999'999'999}},
      {5, 1'000'000'000, {6, 0}},
      {5, 2'500'000'000, {7, 500'000'000}},
      {5, -1, {4, 999'999'999}},
      {0, -1'000'000'000, {-1, 0}},
      {-3, -1'500'000'000, {-5, 500'000'000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Normalised(c.sec, c.nsec), c.want) << c.sec << " s " << c.nsec << " ns";
    // The nanosecond fields of Timestamp and Instant have 32 bits. 2'500'000'000 is above
    // INT32_MAX and would change in the cast, so that row tests only Normalised.
    if (c.nsec < INT32_MIN || c.nsec > INT32_MAX) continue;
    // A received time and one about to be sent are normalised the same way.
    EXPECT_EQ(InstantOf(Stamp(c.sec, static_cast<int32_t>(c.nsec))), c.want);
    google::protobuf::Timestamp ts;
    SetTimestamp(&ts, Instant{c.sec, static_cast<int32_t>(c.nsec)});
    EXPECT_EQ(ts.seconds(), c.want.sec);
    EXPECT_EQ(ts.nanos(), c.want.nsec);
  }
}

TEST(TimeConvert, RoundTripsBetweenForms) {
  const Instant t{1'700'000'000, 123'456'789};
  google::protobuf::Timestamp ts;
  SetTimestamp(&ts, t);
  EXPECT_EQ(ts.seconds(), t.sec);
  EXPECT_EQ(ts.nanos(), t.nsec);
  EXPECT_EQ(InstantOf(ts), t);
  const struct timespec asTimespec = TimespecOf(ts);
  EXPECT_EQ(asTimespec.tv_sec, t.sec);
  EXPECT_EQ(asTimespec.tv_nsec, t.nsec);
  EXPECT_EQ(InstantOf(asTimespec), t);
  // The clock's tick may be coarser than a nanosecond and the cast then drops digits, so only the
  // seconds are compared below.
  const auto point = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.sec) +
                                                                      std::chrono::nanoseconds(t.nsec)));
  EXPECT_EQ(InstantOf(point).sec, t.sec);
  // Before the epoch the nanoseconds still count up from the second below.
  EXPECT_EQ(InstantOf(std::chrono::system_clock::time_point(-std::chrono::milliseconds(1))),
            (Instant{-1, 999'000'000}));
}

TEST(TimeConvert, RefusesNanosecondsOutOfRange) {
  EXPECT_TRUE(ValidTimestamp(Stamp(1, 0)));
  // Negative seconds are valid; only the nanoseconds are judged, here at the upper end of their
  // range.
  EXPECT_TRUE(ValidTimestamp(Stamp(-1, 999'999'999)));
  EXPECT_FALSE(ValidTimestamp(Stamp(1, -1)));
  EXPECT_FALSE(ValidTimestamp(Stamp(1, 1'000'000'000)));
}

TEST(TimeConvert, WallClockNowIsTheSystemClock) {
  const Instant before = InstantOf(std::chrono::system_clock::now());
  const Instant now = WallClockNow();
  const Instant after = InstantOf(std::chrono::system_clock::now());
  EXPECT_GE(now.sec, before.sec);
  EXPECT_LE(now.sec, after.sec);
  EXPECT_GE(now.nsec, 0);
  EXPECT_LT(now.nsec, kNanosPerSecond);
}

}  // namespace
}  // namespace tovel
