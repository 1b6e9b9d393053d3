// Read-ahead in the background against the fake remote: windows on their way
// ahead of a sequential reader, a reader that waits for them, writes and
// truncations that overtake them, seeks, failures, closing, and the read
// cache's bound.
#include "vorncli/filesys/prefetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "vorncli/filesys/testing/server_file.h"
#include "vorncli/filesys/testing/fetch_gate.h"

namespace vorncli::filesys::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr uint64_t kWindow = ReadAhead::kMaxWindow;

// ---- the bookkeeping of fetches under way ----

TEST(Fetches, LiveWindowsBringTheirBlocksUntilChangedOrFinished) {
  Fetches fetches;
  const uint64_t a = fetches.Start(10, 10);  // [10, 20)
  const uint64_t b = fetches.Start(20, 5);   // [20, 25)
  EXPECT_EQ(fetches.Count(), 2u);
  EXPECT_FALSE(fetches.Brings(9));
  EXPECT_TRUE(fetches.Brings(10));
  EXPECT_TRUE(fetches.Brings(24));
  EXPECT_FALSE(fetches.Brings(25));

  // A change of one block makes its whole window stale, and only that one.
  fetches.Changed(15, 15);
  EXPECT_FALSE(fetches.Brings(12));
  EXPECT_TRUE(fetches.Brings(20));
  EXPECT_EQ(fetches.Count(), 2u);  // still under way: its answer must be awaited to be dropped
  EXPECT_FALSE(fetches.Finish(a));
  EXPECT_TRUE(fetches.Finish(b));
  EXPECT_EQ(fetches.Count(), 0u);
  EXPECT_FALSE(fetches.Finish(b));  // an answer counts once

  // Changes that end right before a window, or start at its end, leave it live.
  const uint64_t c = fetches.Start(30, 10);
  fetches.Changed(0, 29);
  fetches.Changed(40, UINT64_MAX);
  EXPECT_TRUE(fetches.Brings(30));
  fetches.Changed(39, UINT64_MAX);
  EXPECT_FALSE(fetches.Finish(c));

  // A window at the end of the index space.
  fetches.Start(UINT64_MAX - 1, 10);
  EXPECT_TRUE(fetches.Brings(UINT64_MAX - 1));
}

// ---- FileSys against the fake remote ----

class PrefetchTest : public ContentTest {
 protected:
  explicit PrefetchTest(FileSysOptions options = withoutIdlePusher()) : ContentTest(std::move(options)) {}

  // Reads n blocks from block at; checks the bytes.
  void readBlocks(uint64_t at, uint64_t n) {
    SCOPED_TRACE(::testing::Message() << "read of " << n << " blocks at " << at);
    const uint64_t bytes = std::min(n * kBlockSize, server.size - std::min(server.size, at * kBlockSize));
    EXPECT_EQ(read(static_cast<int64_t>(at * kBlockSize), n * kBlockSize), patternBytes(at * kBlockSize, bytes));
  }

  // The CachedRead requests made, as "first count".
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& c : remote.CallsOf("CachedRead")) out.push_back(c.args[1] + " " + c.args[2]);
    return out;
  }

  // Every block that CachedRead requests asked for, with how often.
  std::map<uint64_t, int> fetchedBlocks() const {
    std::map<uint64_t, int> out;
    for (const auto& c : remote.CallsOf("CachedRead")) {
      const uint64_t first = std::stoull(c.args[1]);
      const uint64_t count = std::stoull(c.args[2]);
      for (uint64_t b = first; b < first + count; ++b) ++out[b];
    }
    return out;
  }

  // Starts a stream of 256-block reads at block 0 and 256 with the gate shut:
  // the second read finds the stream and sends four windows ahead of it.
  void startStream(FetchGate& gate) {
    remote.onCachedRead = gate.Hook();
    readBlocks(0, kWindow);
    readBlocks(kWindow, kWindow);
    ASSERT_TRUE(gate.WaitHeld(4));
  }
};

TEST_F(PrefetchTest, ASequentialReaderKeepsSeveralWindowsOnTheirWay) {
  server.fill(4096 * kBlockSize);
  openFile();
  FetchGate gate([this](uint64_t, uint64_t first, uint64_t count) { return server.range(first, count); });
  startStream(gate);
  // Both reads fetched their own blocks; four windows are under way at once.
  const auto sent = fetched();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_THAT(std::vector(sent.begin(), sent.begin() + 2), ElementsAre("0 256", "256 256"));
  EXPECT_THAT(std::vector(sent.begin() + 2, sent.end()),
              UnorderedElementsAre("512 256", "768 256", "1024 256", "1280 256"));
  EXPECT_EQ(record()->fetches.Count(), 4u);
  EXPECT_EQ(gate.Held(), 4u);

  // Each later read finds its blocks fetched and sends the next window, so
  // four stay ahead of it while it goes, and it never fetches itself.
  gate.Open();
  remote.ClearCalls();
  for (uint64_t at = 2 * kWindow; at < 4096; at += kWindow) readBlocks(at, kWindow);
  ASSERT_TRUE(settleFetches(*record()));
  std::vector<std::string> want;
  for (uint64_t at = 1536; at < 4096; at += kWindow) want.push_back(std::to_string(at) + " 256");
  EXPECT_THAT(fetched(), ::testing::UnorderedElementsAreArray(want));
}

// Small reads: the windows grow from the first one, each read sends what is
// due, no block is asked for twice, and the last window ends at the file's end.
TEST_F(PrefetchTest, WindowsGrowAndCoverTheFileOnce) {
  server.fill(3000 * kBlockSize + 100);
  openFile();
  for (uint64_t at = 0; at < 3001; at += 8) readBlocks(at, 8);
  ASSERT_TRUE(settleFetches(*record()));
  const auto blocks = fetchedBlocks();
  EXPECT_EQ(blocks.size(), 3001u);
  EXPECT_EQ(blocks.rbegin()->first, 3000u);
  for (const auto& [b, n] : blocks) EXPECT_EQ(n, 1) << "block " << b;
  const auto sent = fetched();
  for (const std::string& f : sent) EXPECT_LE(std::stoull(f.substr(f.find(' ') + 1)), kWindow) << f;
  // Only the first two reads fetched their own blocks.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_THAT(std::vector(sent.begin(), sent.begin() + 2), ElementsAre("0 8", "8 16"));
}

TEST_F(PrefetchTest, AReaderWaitsForTheWindowUnderWayInsteadOfFetchingIt) {
  server.fill(4096 * kBlockSize);
  openFile();
  FetchGate gate([this](uint64_t, uint64_t first, uint64_t count) { return server.range(first, count); });
  startStream(gate);
  remote.ClearCalls();

  // The reader of blocks 600 to 700 waits, without the file lock, while the
  // window that brings them is held.
  auto reader = std::async(std::launch::async, [this] {
    std::string buf(101 * kBlockSize, '\0');
    const int n = fs.Read(kPath, buf, 600 * kBlockSize, kInode);
    return n == int(buf.size()) ? buf : std::string();
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  {
    // The file lock is free meanwhile.
    std::unique_lock lock(record()->mu, std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
  }
  gate.Open();
  EXPECT_EQ(reader.get(), patternBytes(600 * kBlockSize, 101 * kBlockSize));
  ASSERT_TRUE(settleFetches(*record()));
  for (const auto& [b, n] : fetchedBlocks()) EXPECT_GE(b, 1536u) << "fetched again: block " << b;
}

// A change made here while a window is on its way: the window's answer
// carries the server's bytes from before the change and must not be cached.
TEST_F(PrefetchTest, AChangeWhileAWindowIsOnItsWayKeepsTheOlderBytesOut) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<std::string(uint64_t block)> want;  // the bytes of a block afterwards
  };
  const std::string fresh(kBlockSize, 'w');
  const Case cases[] = {
      {"a write, pushed and answered before the window comes back",
       [&] {
         ASSERT_EQ(write(600 * kBlockSize, fresh), int(kBlockSize));
         ASSERT_EQ(fs.Flush(kPath, kInode), 0);
       },
       [&](uint64_t b) { return b == 600 ? fresh : patternBytes(b * kBlockSize, kBlockSize); }},
      {"a write still pending when the window comes back",
       [&] { ASSERT_EQ(write(600 * kBlockSize, fresh), int(kBlockSize)); },
       [&](uint64_t b) { return b == 600 ? fresh : patternBytes(b * kBlockSize, kBlockSize); }},
      {"a truncation inside the window, then growth again",
       [&] {
         ASSERT_EQ(fs.Truncate(kPath, 600 * kBlockSize, kInode), 0);
         ASSERT_EQ(fs.Truncate(kPath, 4096 * kBlockSize, kInode), 0);
       },
       [&](uint64_t b) { return b >= 600 ? std::string(kBlockSize, '\0') : patternBytes(b * kBlockSize, kBlockSize); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.fill(4096 * kBlockSize);
    ASSERT_EQ(fs.Open(kPath, 0).first, 0);
    FetchGate gate([this](uint64_t, uint64_t first, uint64_t count) { return server.range(first, count); });
    startStream(gate);
    c.change();
    gate.Open();
    ASSERT_TRUE(settleFetches(*record()));
    for (uint64_t b : {511u, 512u, 599u, 600u, 601u, 767u, 1000u}) {
      EXPECT_TRUE(read(static_cast<int64_t>(b * kBlockSize), kBlockSize) == c.want(b)) << "block " << b;
    }
    // The server's blocks change with the next case: nothing may still read them.
    ASSERT_TRUE(settleFetches(*record()));
    ASSERT_EQ(fs.Flush(kPath, kInode), 0);
    ASSERT_EQ(fs.Release(kPath, kInode), 0);
  }
}

// A seek stops sending windows; those under way still come back and count.
TEST_F(PrefetchTest, ASeekStopsTheStreamWithoutCancellingItsWindows) {
  server.fill(8192 * kBlockSize);
  openFile();
  FetchGate gate([this](uint64_t, uint64_t first, uint64_t count) { return server.range(first, count); });
  startStream(gate);
  remote.ClearCalls();

  readBlocks(5000, 2);  // the test thread's own fetch passes the gate
  readBlocks(6000, 1);
  EXPECT_THAT(fetched(), ElementsAre("5000 2", "6000 1"));
  EXPECT_EQ(record()->fetches.Count(), 4u);

  gate.Open();
  ASSERT_TRUE(settleFetches(*record()));
  remote.ClearCalls();
  readBlocks(512, kWindow);  // brought by a window sent before the seek
  EXPECT_THAT(fetched(), IsEmpty());
}

TEST_F(PrefetchTest, AFailedWindowIsDroppedAndTheReaderFetchesItself) {
  server.fill(2048 * kBlockSize);
  openFile();
  remote.onCachedRead = [this, test = std::this_thread::get_id()](uint64_t, uint64_t first, uint64_t count)
      -> tovel::Result<std::vector<FileBlock>> {
    if (std::this_thread::get_id() != test) return std::unexpected(tovel::Error{"request timeout"});
    return server.range(first, count);
  };
  readBlocks(0, kWindow);
  readBlocks(kWindow, kWindow);
  ASSERT_TRUE(settleFetches(*record()));
  EXPECT_EQ(record()->rdBuf.Size(), 2 * kWindow);  // nothing of the failed windows

  remote.ClearCalls();
  readBlocks(2 * kWindow, 10);
  EXPECT_EQ(fetched().front(), "512 256");

  // When the server still fails, the reader meets the error itself.
  ASSERT_TRUE(settleFetches(*record()));
  remote.failing = {"CachedRead"};
  int n = 0;
  read(1500 * kBlockSize, 10, &n);
  EXPECT_EQ(n, -EIO);
}

// Closing the file while windows are on their way: they finish on a record
// that left the table, and with them the last of its cached blocks goes.
TEST_F(PrefetchTest, ClosingWhileWindowsAreOnTheirWay) {
  server.fill(4096 * kBlockSize);
  openFile();
  FetchGate gate([this](uint64_t, uint64_t first, uint64_t count) { return server.range(first, count); });
  startStream(gate);
  std::weak_ptr<file_t> gone = record();
  ASSERT_EQ(fs.Release(kPath, kInode), 0);
  EXPECT_FALSE(fs.getFile(kInode).second);
  EXPECT_FALSE(gone.expired());  // the windows hold it
  gate.Open();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The weak pointer expires before the record's destructor has run (and
  // given its cached blocks back), so wait for both.
  while ((!gone.expired() || fs.ReadCacheHeld() != 0) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(fs.ReadCacheHeld(), 0u);
}

TEST_F(PrefetchTest, NoWindowsWhenTurnedOff) {
  FileSysOptions options = withoutIdlePusher();
  options.readAheadWindows = 0;
  FileSys plain(remote, options);
  server.fill(2048 * kBlockSize);
  ASSERT_EQ(plain.Open(kPath, 0).first, 0);
  remote.ClearCalls();
  std::string buf(kWindow * kBlockSize, '\0');
  for (int64_t at = 0; at < 3 * int64_t(kWindow); at += kWindow) {
    ASSERT_EQ(plain.Read(kPath, buf, at * int64_t(kBlockSize), kInode), int(buf.size()));
  }
  EXPECT_THAT(fetched(), ElementsAre("0 256", "256 256", "512 256"));
}

// A small read cache: the windows ahead stay within what it keeps, so the
// reader finds them and no block is fetched twice, with one file streaming
// and with two streaming at once.
class PrefetchBudgetTest : public PrefetchTest {
 protected:
  static FileSysOptions small() {
    FileSysOptions options = withoutIdlePusher();
    options.readCacheBlocks = 600;
    return options;
  }
  PrefetchBudgetTest() : PrefetchTest(small()) {
    remote.onOpenNode = [](const std::string& path, bool) { return tovelcli::OpenReply{0, path == "/g" ? 8u : kInode}; };
  }
};

TEST_F(PrefetchBudgetTest, WindowsAheadAreNotEvictedBeforeTheyAreRead) {
  server.fill(6000 * kBlockSize);
  openFile();
  for (uint64_t at = 0; at < 6000; at += 32) readBlocks(at, 32);
  ASSERT_TRUE(settleFetches(*record()));
  const auto blocks = fetchedBlocks();
  EXPECT_EQ(blocks.size(), 6000u);
  for (const auto& [b, n] : blocks) ASSERT_EQ(n, 1) << "block " << b;
  EXPECT_LE(fs.ReadCacheHeld(), 600u);

  // Two streams at once share the bound: no block is fetched twice either.
  ASSERT_EQ(fs.Open("/g", 0).first, 0);
  remote.ClearCalls();
  file_t& g = *fs.getFile(8).first;
  std::string buf(32 * kBlockSize, '\0');
  for (uint64_t at = 0; at < 6000; at += 32) {
    readBlocks(at, 32);
    const auto want = patternBytes(at * kBlockSize, std::min<uint64_t>(buf.size(), (6000 - at) * kBlockSize));
    ASSERT_EQ(fs.Read("/g", buf, int64_t(at * kBlockSize), 8), int(want.size()));
    ASSERT_EQ(buf.substr(0, want.size()), want);
  }
  ASSERT_TRUE(settleFetches(*record()));
  ASSERT_TRUE(settleFetches(g));
  std::map<std::string, int> seen;  // "inode block"
  for (const auto& c : remote.CallsOf("CachedRead")) {
    const uint64_t first = std::stoull(c.args[1]);
    for (uint64_t b = first; b < first + std::stoull(c.args[2]); ++b) ++seen[c.args[0] + " " + std::to_string(b)];
  }
  EXPECT_GE(seen.size(), 6000u);  // all of g, and what f no longer held
  for (const auto& [b, n] : seen) ASSERT_EQ(n, 1) << "block " << b;
  EXPECT_LE(fs.ReadCacheHeld(), 600u);
}

}  // namespace
}  // namespace vorncli::filesys::testing
