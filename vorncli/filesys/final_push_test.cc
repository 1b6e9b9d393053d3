// The final push at the end of the program: every written block reaches the
// server, also of files released meanwhile and across failed pushes; what
// cannot be pushed is reported per file, and a refusal or a stop request does
// not make the end wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tovellib/refusal.h"
#include "vorncli/filesys/testing/server_file.h"

namespace vorncli::filesys::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Steady = std::chrono::steady_clock;

class FinalPushTest : public ContentTest {
 protected:
  FinalPushTest() {
    auto store = remote.onWrite;
    remote.onWrite = [this, store](uint64_t inode, const std::vector<FileBlock>& blocks) -> tovel::Result<uint64_t> {
      {
        std::unique_lock lk(gateMu);
        gateCv.wait(lk, [&] { return !held; });
      }
      if (failures.load() != 0) {
        if (failures.load() > 0) failures.fetch_sub(1);
        return std::unexpected(tovel::Error{"not connected", refusalCode.load()});
      }
      return store(inode, blocks);
    };
  }
  ~FinalPushTest() override { release(); }

  void hold() {
    std::lock_guard lk(gateMu);
    held = true;
  }
  void release() {
    {
      std::lock_guard lk(gateMu);
      held = false;
    }
    gateCv.notify_all();
  }

  // Blocks [from, to) of one byte value each, buffered, not pushed.
  void writeBlocks(uint64_t from, uint64_t to, char value) {
    for (uint64_t b = from; b < to; ++b) {
      ASSERT_EQ(write(b * kBlockSize, std::string(kBlockSize, value)), int(kBlockSize));
    }
  }

  std::mutex gateMu;
  std::condition_variable gateCv;
  bool held = false;                // pushes wait at the gate while set
  std::atomic<int> failures{0};     // pushes that fail next; -1: every one
  std::atomic<int32_t> refusalCode{0};  // what they fail with (0: no server)
};

TEST_F(FinalPushTest, PushesEveryBufferedBlockInAsManyPushesAsItTakes) {
  openFile();
  neverOverdue();
  writeBlocks(0, 1200, 'a');  // more than two pushes' worth, nothing pushed yet
  record()->wrBufDeadline = Steady::now() + 1h;
  ASSERT_TRUE(fs.PushAll(2s));
  EXPECT_EQ(server.contents(), std::string(1200 * kBlockSize, 'a'));
  EXPECT_EQ(record()->wrBuf.size(), 0u);
  EXPECT_TRUE(fs.TakeUnpushed(1s).empty());
}

TEST_F(FinalPushTest, WaitsForAPushUnderWayAndPushesWhatCameAfterIt) {
  openFile();
  neverOverdue();
  writeBlocks(0, 3, 'a');
  hold();
  fs.pushIdle(Steady::now() + 2h);  // a push of blocks 0..2, held
  writeBlocks(0, 1, 'b');           // a newer block 0 waits for the next push
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    release();
  });
  EXPECT_TRUE(fs.PushAll(2s));
  late.join();
  EXPECT_EQ(server.contents(), std::string(kBlockSize, 'b') + std::string(2 * kBlockSize, 'a'));
}

// A server that is away for a while: the push is tried again until it is stored.
TEST_F(FinalPushTest, TriesAgainWhileTheServerIsAwayWithinThePatience) {
  openFile();
  neverOverdue();
  writeBlocks(0, 2, 'c');
  failures = 3;  // a pause of about a second between tries: 3 failures take 1.5 s
  EXPECT_TRUE(fs.PushAll(3s));
  EXPECT_EQ(server.contents(), std::string(2 * kBlockSize, 'c'));
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(FinalPushTest, ReportsWhatNeverReachedTheServerPerFile) {
  openFile();
  neverOverdue();
  writeBlocks(0, 3, 'd');
  failures = -1;
  const auto began = Steady::now();
  EXPECT_FALSE(fs.PushAll(600ms));
  EXPECT_GE(Steady::now() - began, 600ms);
  EXPECT_LT(Steady::now() - began, 3s);

  ::testing::internal::CaptureStderr();
  auto lost = fs.TakeUnpushed(1s);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].inode, kInode);
  EXPECT_EQ(lost[0].path, kPath);
  EXPECT_EQ(lost[0].blocks, 3u);
  EXPECT_EQ(lost[0].err, EIO);
  EXPECT_THAT(log, HasSubstr("inode 7 (/f): 3 written blocks did not reach the server"));
  EXPECT_TRUE(record()->wrBuf.empty());
  EXPECT_TRUE(server.blocks.empty());
}

// Quota or a full disk: trying again for the whole patience would get the
// same answer, so the end does not wait for it.
TEST_F(FinalPushTest, ARefusalForQuotaEndsTheWaitAtOnce) {
  openFile();
  neverOverdue();
  writeBlocks(0, 2, 'e');
  refusalCode = tovel::refusal::kQuota;
  failures = -1;
  const auto began = Steady::now();
  EXPECT_FALSE(fs.PushAll(10s));
  EXPECT_LT(Steady::now() - began, 2s);
  auto lost = fs.TakeUnpushed(1s);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].err, EDQUOT);
  EXPECT_EQ(lost[0].blocks, 2u);
}

TEST_F(FinalPushTest, AStopRequestEndsTheWaitAndTheBlocksAreReported) {
  openFile();
  neverOverdue();
  writeBlocks(0, 1, 'f');
  hold();
  std::atomic<bool> stop{false};
  std::thread signal([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  const auto began = Steady::now();
  EXPECT_FALSE(fs.PushAll(30s, [&] { return stop.load(); }));
  EXPECT_LT(Steady::now() - began, 2s);
  signal.join();
  failures = -1;  // the closed link fails what was held
  release();
  auto lost = fs.TakeUnpushed(1s);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].blocks, 1u);
}

// Once the end began, the last release keeps what it could not push, and the
// final push still gets it to the server.
TEST_F(FinalPushTest, ABlockALastReleaseCouldNotPushIsPushedAtTheEnd) {
  openFile();
  neverOverdue();
  writeBlocks(0, 2, 'g');
  fs.HoldUnsent();
  failures = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fs.Release(kPath, kInode), -EIO);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing dropped";
  EXPECT_FALSE(fs.getFile(kInode).second);
  EXPECT_TRUE(server.blocks.empty());

  EXPECT_TRUE(fs.PushAll(3s));
  EXPECT_EQ(server.contents(), std::string(2 * kBlockSize, 'g'));
  EXPECT_TRUE(fs.TakeUnpushed(1s).empty());
}

}  // namespace
}  // namespace vorncli::filesys::testing
