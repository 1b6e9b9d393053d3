/*
 * Checks that the queue keeps one signal, that its descriptor is readable while that signal waits,
 * and that the blocking calls end on room, delivery or timeout.
 */
#include "tovelcli/signal_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <csignal>
#include <future>

namespace tovelcli {
namespace {

using namespace std::chrono_literals;

// The zero timeout makes poll report the present state without waiting.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(SignalQueue, HoldsOneSignalAndDropsFurtherDeliveries) {
  SignalQueue q;
  EXPECT_FALSE(q.TryTake());
  EXPECT_FALSE(Readable(q.WaitFd()));
  EXPECT_TRUE(q.TryPost(SIGINT));
  EXPECT_TRUE(Readable(q.WaitFd()));
  EXPECT_FALSE(q.TryPost(SIGTERM));  // full: dropped
  EXPECT_EQ(q.TryTake(), SIGINT);
  EXPECT_FALSE(q.TryTake());
  EXPECT_FALSE(Readable(q.WaitFd()));
}

TEST(SignalQueue, PostWaitsForRoom) {
  SignalQueue q;
  q.Post(SIGINT);
  auto second = std::async(std::launch::async, [&] { q.Post(SIGTERM); });
  // The timeout shows the second Post still blocked; TryTake then makes the room that lets it
  // finish.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.TryTake(), SIGINT);
  second.get();
  EXPECT_EQ(q.TakeFor(1s), SIGTERM);
}

TEST(SignalQueue, TakeForWaitsForADelivery) {
  SignalQueue q;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.TakeFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  auto poster = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    q.TryPost(SIGTERM);
  });
  // Delivery comes after about 20 ms, so the 5 s are only an upper bound.
  EXPECT_EQ(q.TakeFor(5s), SIGTERM);
}

}  // namespace
}  // namespace tovelcli
