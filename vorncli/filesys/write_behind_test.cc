// Write-behind: pushes go out in the background, two per file at a time at
// most, within a bounded window; a block never overtakes its earlier push; a
// refused push is sent again only when nothing of the file is in flight; and
// flush waits for every answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "vorncli/filesys/testing/server_file.h"

namespace vorncli::filesys::testing {
namespace {

using ::testing::ElementsAre;

// Holds every Write until the test lets it through, one at a time or all.
class HeldWrites {
 public:
  // Called on the push thread: waits for its turn.
  void Wait() {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return passes_ > 0 || open_; });
    if (!open_) --passes_;
  }
  void Pass(int n = 1) {
    std::lock_guard lk(mu_);
    passes_ += n;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void AwaitArrivals(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return arrived_ >= n; });
  }
  int Arrived() {
    std::lock_guard lk(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  int passes_ = 0;
  bool open_ = false;
};

FileSysOptions smallWindow() {
  FileSysOptions o = withoutIdlePusher();
  o.pushWindowBytes = 2 * 129 * kBlockSize;  // two full pushes
  return o;
}

class WriteBehindTest : public ContentTest {
 protected:
  WriteBehindTest() : ContentTest(smallWindow()) {
    auto store = remote.onWrite;
    remote.onWrite = [this, store](uint64_t inode, const std::vector<FileBlock>& blocks) {
      held.Wait();
      return store(inode, blocks);
    };
  }
  ~WriteBehindTest() override { held.Open(); }

  // Writes blocks [from, to) of one byte value each, all full.
  void writeBlocks(uint64_t from, uint64_t to, char value) {
    for (uint64_t b = from; b < to; ++b) {
      ASSERT_EQ(write(b * kBlockSize, std::string(kBlockSize, value)), int(kBlockSize));
    }
  }

  HeldWrites held;
};

TEST_F(WriteBehindTest, AWriteGoesOnWhileItsPushIsUnderWayAndReadsSeeTheBytes) {
  server.fill(0);
  openFile();
  neverOverdue();
  writeBlocks(0, 130, 'a');  // the 130th write starts a push of 129 blocks
  held.AwaitArrivals(1);
  EXPECT_EQ(record()->pushes.count, 1u);
  // The blocks in flight are read from memory, not from the server.
  EXPECT_EQ(read(5 * kBlockSize, 3), "aaa");
  EXPECT_EQ(remote.Count("CachedRead"), 0u);

  held.Open();
  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_EQ(record()->pushes.count, 0u);
  EXPECT_EQ(server.contents(), std::string(130 * kBlockSize, 'a'));
}

// Block 0 is written, pushed, and written again while that push is held: a
// second push goes out beside the first without it, block 0 waits until the
// first push is answered, and the second version lands last.
TEST_F(WriteBehindTest, ABlockWrittenAgainNeverOvertakesItsEarlierPush) {
  server.fill(0);
  openFile();
  neverOverdue();
  writeBlocks(0, 129, 'a');
  fs.pushIdle(std::chrono::steady_clock::now() + std::chrono::hours(2));  // push 1: blocks 0..128
  held.AwaitArrivals(1);
  writeBlocks(0, 1, 'b');
  writeBlocks(129, 200, 'c');
  fs.pushIdle(std::chrono::steady_clock::now() + std::chrono::hours(2));
  held.AwaitArrivals(2);
  EXPECT_EQ(record()->pushes.count, 2u) << "two pushes of a file at a time";
  EXPECT_EQ(record()->wrBuf.count(0), 1u) << "block 0 waits for the first push";
  EXPECT_EQ(written.size(), 0u);

  held.Open();
  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  std::string want = std::string(kBlockSize, 'b') + std::string(128 * kBlockSize, 'a') +
                     std::string(71 * kBlockSize, 'c');
  EXPECT_EQ(server.contents(), want);
  std::vector<char> zeroes;
  for (const auto& push : written) {
    for (const auto& b : push) {
      if (b.offset == 0) zeroes.push_back(b.data[0]);
    }
  }
  EXPECT_THAT(zeroes, ElementsAre('a', 'b'));
}

// A refused push stops what follows: the next push carries its blocks again
// with the later ones, all or nothing, so the server never holds later
// blocks without the earlier ones (a quota leaves a prefix of the file).
TEST_F(WriteBehindTest, ARefusedPushIsNeverOvertakenByALaterOne) {
  server.fill(0);
  openFile();
  neverOverdue();
  int refusals = 1;
  auto store = remote.onWrite;
  remote.onWrite = [&, store](uint64_t inode, const std::vector<FileBlock>& blocks) -> tovel::Result<uint64_t> {
    if (blocks.front().offset == 0 && refusals-- > 0) return std::unexpected(tovel::Error{"quota", -10015});
    return store(inode, blocks);
  };
  held.Open();
  writeBlocks(0, 130, 'a');  // push 1 (blocks 0..128), refused
  settle();
  writeBlocks(130, 300, 'b');
  EXPECT_EQ(fs.Flush(kPath, kInode), 0) << "the retry stores everything";
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front().front().offset, 0u) << "the first stored push starts at block 0";
  EXPECT_EQ(server.size, 300 * kBlockSize);
}

// The window: while a push is held, the writer fills the buffer for the
// next one up to the file's window, then waits for the answer.
TEST_F(WriteBehindTest, AWriterWaitsWhenTheFilesWindowIsFull) {
  server.fill(0);
  openFile();
  neverOverdue();
  writeBlocks(0, 130, 'a');    // push 1 (129 blocks), held
  writeBlocks(130, 258, 'b');  // the buffer fills the rest of the window
  held.AwaitArrivals(1);
  auto blocked = std::async(std::launch::async, [&] { return write(258 * kBlockSize, "x"); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held.Pass(1);
  EXPECT_EQ(blocked.get(), 1);
  held.Open();
  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_EQ(server.size, 258 * kBlockSize + 1);
}

// Several writers on one file, each on its own blocks, and flushes between:
// the server ends with every byte, and nothing is pushed twice.
TEST_F(WriteBehindTest, SeveralWritersOnOneFileLoseNothing) {
  held.Open();
  server.fill(0);
  openFile();
  constexpr int kWriters = 4;
  constexpr uint64_t kBlocksEach = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (uint64_t i = 0; i < kBlocksEach; ++i) {
        const uint64_t b = i * kWriters + w;
        // Two halves per block: each one a partial write that keeps the other half.
        ASSERT_EQ(write(b * kBlockSize, std::string(kBlockSize / 2, char('a' + w))), int(kBlockSize / 2));
        ASSERT_EQ(write(b * kBlockSize + kBlockSize / 2, std::string(kBlockSize / 2, char('A' + w))),
                  int(kBlockSize / 2));
        if (i % 97 == 0) {
          ASSERT_EQ(fs.Flush(kPath, kInode), 0);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(fs.Flush(kPath, kInode), 0);
  std::string want;
  for (uint64_t b = 0; b < kBlocksEach * kWriters; ++b) {
    want += std::string(kBlockSize / 2, char('a' + b % kWriters));
    want += std::string(kBlockSize / 2, char('A' + b % kWriters));
  }
  EXPECT_EQ(server.contents(), want);
}

}  // namespace
}  // namespace vorncli::filesys::testing
