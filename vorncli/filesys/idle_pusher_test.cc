// The idle pusher: its thread on its own, and FileSys pushing overdue
// write-back buffers on an injected clock with no further write coming.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tovellib/refusal.h"
#include "vorncli/filesys/testing/server_file.h"
#include "vorncli/filesys/idle_pusher.h"

namespace vorncli::filesys::testing {
namespace {

using namespace std::chrono_literals;

// Polls pred until it holds or 10 s have passed (a loaded machine is slow,
// a broken pusher never gets there).
template <class P>
bool eventually(P pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(IdlePusherThread, ChecksAtItsPeriodUntilDestroyed) {
  std::atomic<int> checks{0};
  {
    IdlePusher pusher(2ms, [&] { ++checks; });
    EXPECT_TRUE(eventually([&] { return checks >= 5; }));
  }
  const int after = checks;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(checks, after) << "no check after destruction";
}

TEST(IdlePusherThread, DestructionWakesTheThreadAndWaitsForARunningCheck) {
  const auto start = std::chrono::steady_clock::now();
  { IdlePusher pusher(1h, [] {}); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  std::atomic<bool> started{false}, finished{false};
  {
    IdlePusher pusher(1ms, [&] {
      if (started.exchange(true)) return;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished);
}

// A clock the test moves by hand; counts how often it is read, so a test can
// wait for rounds of the idle pusher to pass.
struct FakeClock {
  std::atomic<TimePoint> at{TimePoint{} + 1h};
  std::atomic<uint64_t> reads{0};
};

class IdleTest : public ContentTest {
 protected:
  IdleTest() : IdleTest(std::make_shared<FakeClock>()) {}

  void advance(std::chrono::nanoseconds d) { clock->at = clock->at.load() + d; }
  // Lets at least n rounds of the idle pusher pass (each reads the clock).
  void rounds(uint64_t n) {
    const uint64_t from = clock->reads;
    ASSERT_TRUE(eventually([&] { return clock->reads >= from + n; }));
  }
  bool pushes(size_t n) {
    return eventually([&] { return remote.Count("Write") >= n; });
  }
  // The file lock also orders the test after a push the pusher made.
  std::unique_lock<std::mutex> locked() { return FileSys::sync(*record()); }

  std::shared_ptr<FakeClock> clock;

 private:
  explicit IdleTest(std::shared_ptr<FakeClock> c) : ContentTest(options(c)), clock(std::move(c)) {}
  static FileSysOptions options(const std::shared_ptr<FakeClock>& c) {
    FileSysOptions o;
    o.clock = [c] {
      ++c->reads;
      return c->at.load();
    };
    o.idleCheck = 2ms;
    return o;
  }
};

TEST_F(IdleTest, PushesPendingBlocksAfterTheDelayAndNotBefore) {
  server.fill(0);
  openFile();  // the record's deadline: now + 1 s on the fake clock
  ASSERT_EQ(write(0, "abc"), 3);
  advance(kPushDelay);  // exactly at the deadline: not yet overdue
  rounds(10);
  EXPECT_EQ(remote.Count("Write"), 0u);

  advance(1ms);
  ASSERT_TRUE(pushes(1));
  {
    auto lk = locked();
    EXPECT_EQ(server.contents(), "abc");
    EXPECT_EQ(record()->wrBufLen(), 0u);
    EXPECT_EQ(record()->wrBufDeadline, clock->at.load() + kPushDelay);
  }
  // Nothing pending: later rounds send nothing.
  advance(10s);
  rounds(10);
  EXPECT_THAT(calls(), ::testing::ElementsAre("Write 7 [0:3]"));
}

TEST_F(IdleTest, AFileWhoseLockIsBusyIsSkipped) {
  server.fill(0);
  openFile();
  ASSERT_EQ(write(0, "abc"), 3);
  {
    auto lk = locked();
    advance(2s);
    rounds(10);
    EXPECT_EQ(remote.Count("Write"), 0u);
  }
  EXPECT_TRUE(pushes(1));
}

// A failed idle push latches its error; the next write, fsync or flush of the
// file retries the blocks and answers the failure. The pusher itself tries
// again only a push delay later.
TEST_F(IdleTest, AFailedIdlePushIsAnsweredByTheNextCall) {
  using Call = std::function<int(FileSys&)>;
  const std::pair<const char*, Call> callers[] = {
      {"write", [](FileSys& f) { return f.Write(kPath, std::string("more"), 3, kInode); }},
      {"fsync", [](FileSys& f) { return f.Fsync(kPath, false, kInode); }},
      {"flush", [](FileSys& f) { return f.Flush(kPath, kInode); }},
  };
  server.fill(0);
  openFile();
  for (const auto& [name, call] : callers) {
    SCOPED_TRACE(name);
    {
      auto lk = locked();
      remote.failing = {"Write"};
      remote.failCode = tovel::refusal::kQuota;
      remote.ClearCalls();
    }
    ASSERT_EQ(write(0, "abc"), 3);
    advance(2s);
    ASSERT_TRUE(pushes(1));
    rounds(10);
    {
      auto lk = locked();
      EXPECT_EQ(record()->pushErr, EDQUOT);
      EXPECT_EQ(record()->wrBufLen(), 1u);
      EXPECT_EQ(remote.Count("Write"), 1u) << "no idle retry within the push delay";
    }
    EXPECT_EQ(call(fs), -EDQUOT);
    EXPECT_EQ(remote.Count("Write"), 2u);
    {
      auto lk = locked();
      EXPECT_EQ(record()->pushErr, 0);
      remote.failing.clear();
      remote.failCode = 0;
    }
    EXPECT_EQ(fs.Fsync(kPath, false, kInode), 0);
    auto lk = locked();
    EXPECT_EQ(server.contents(), "abc");
  }
}

}  // namespace
}  // namespace vorncli::filesys::testing
