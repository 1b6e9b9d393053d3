// Write, Flush and Release against the fake remote: the blocks built, the old
// blocks read, the pushes of the write-back buffer and what reaches the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "vorncli/filesys/testing/server_file.h"

namespace vorncli::filesys::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class WriteTest : public ContentTest {
 protected:
  // Bytes written by a test: differ from the file's pattern at every offset.
  static std::string ours(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(0x80 + i % 97);
    return out;
  }

  // The pending blocks as "[index:length ...]".
  std::string pending() { return FakeRemote::Text(record()->wrBufPop()); }
};

struct WriteCase {
  const char* name;
  uint64_t fileSize;
  int64_t ofst;
  size_t len;
  std::vector<uint64_t> reads;  // blocks read with a plain one-block Read
  std::string buffered;         // the write-back buffer afterwards
  uint64_t size, numBlks;
};

TEST_F(WriteTest, BuildsTheBlocksOfEveryCase) {
  const std::vector<WriteCase> cases = {
      {"10 bytes into an empty file", 0, 0, 10, {}, "[0:10]", 10, 1},
      {"past a short last block", 5000, 8192, 100, {1}, "[1:4096 2:100]", 8292, 3},
      {"far past a short last block", 5000, 20000, 100, {1}, "[1:4096 4:3716]", 20100, 5},
      {"far past the end of an empty file", 0, 20000, 100, {}, "[4:3716]", 20100, 5},
      {"across three full blocks", 3 * 4096, 2048, 8192, {0, 2}, "[0:4096 1:4096 2:4096]", 12288, 3},
      {"exactly the full last block", 3 * 4096, 8192, 4096, {}, "[2:4096]", 12288, 3},
      {"exactly a full middle block", 3 * 4096, 4096, 4096, {}, "[1:4096]", 12288, 3},
      {"inside the first block", 5000, 100, 10, {0}, "[0:4096]", 5000, 2},
      {"inside the short last block", 5000, 4100, 10, {1}, "[1:904]", 5000, 2},
      {"the short last block from its start", 5000, 4096, 904, {}, "[1:904]", 5000, 2},
      {"the short last block, not to its end", 5000, 4096, 100, {1}, "[1:904]", 5000, 2},
      {"into and past the short last block", 5000, 4500, 1000, {1}, "[1:1404]", 5500, 2},
      {"two blocks, ending past the old end", 5000, 3000, 5000, {0}, "[0:4096 1:3904]", 8000, 2},
      {"two blocks, ending before the old end", 3 * 4096, 3000, 5000, {0, 1}, "[0:4096 1:4096]", 12288, 3},
      {"from a full last block into new ones", 2 * 4096, 10000, 4096, {}, "[2:4096 3:1808]", 14096, 4},
      {"whole blocks on boundaries", 3 * 4096, 4096, 3 * 4096, {}, "[1:4096 2:4096 3:4096]", 16384, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.fill(c.fileSize);
    FileSys fresh(remote, withoutIdlePusher());
    ASSERT_EQ(fresh.Open(kPath, 0).first, 0);
    file_t& f = *fresh.getFile(kInode).first;
    f.wrBufDeadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    remote.ClearCalls();

    const std::string data = ours(c.len);
    EXPECT_EQ(fresh.Write(kPath, data, c.ofst, kInode), int(c.len));
    std::vector<std::string> wantCalls;
    for (uint64_t b : c.reads) wantCalls.push_back(fmt::format("Read 7 {} 1", b));
    EXPECT_EQ(calls(), wantCalls);
    const std::vector<FileBlock> blocks = f.wrBufPop();
    EXPECT_EQ(FakeRemote::Text(blocks), c.buffered);
    EXPECT_EQ(f.size, c.size);
    EXPECT_EQ(f.numBlks, c.numBlks);

    // Every byte of every block is the file's byte at that offset after the
    // write; bytes that never existed are zeros.
    std::string want = server.contents();
    want.resize(std::max<uint64_t>(want.size(), c.ofst + c.len) + 2 * kBlockSize, '\0');
    want.replace(c.ofst, c.len, data);
    for (const auto& b : blocks) {
      EXPECT_EQ(b.data, want.substr(b.offset * kBlockSize, b.data.size())) << "block " << b.offset;
    }
  }
}

TEST_F(WriteTest, SmallWritesCollectWithoutRequests) {
  server.fill(0);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(0, "0123456789"), 10);
  EXPECT_EQ(pending(), "[0:10]");
  EXPECT_EQ(record()->size, 10u);
  EXPECT_EQ(record()->numBlks, 1u);
  ASSERT_EQ(write(10, "abcdefghij"), 10);
  EXPECT_EQ(pending(), "[0:20]");
  EXPECT_EQ(record()->size, 20u);
  EXPECT_THAT(calls(), IsEmpty());

  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_THAT(calls(), ElementsAre("Write 7 [0:20]"));
  EXPECT_EQ(server.contents(), "0123456789abcdefghij");
}

TEST_F(WriteTest, A130thBlockPushesTheFirst129InOrder) {
  // Cache 130 blocks first, so that rewriting them reads nothing.
  server.fill(130 * kBlockSize);
  openFile();
  read(0, 130 * kBlockSize);
  remote.ClearCalls();
  neverOverdue();

  std::vector<uint64_t> order(130);
  for (uint64_t i = 0; i < 130; ++i) order[i] = (i * 37) % 130;  // every index once, scrambled
  for (size_t n = 0; n < 129; ++n) ASSERT_EQ(write(order[n] * kBlockSize, ours(kBlockSize)), int(kBlockSize));
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(record()->wrBufLen(), 129u);

  ASSERT_EQ(write(order[129] * kBlockSize, ours(kBlockSize)), int(kBlockSize));
  settle();
  ASSERT_EQ(written.size(), 1u);
  ASSERT_EQ(written[0].size(), 129u);
  for (size_t i = 1; i < written[0].size(); ++i) EXPECT_LT(written[0][i - 1].offset, written[0][i].offset);
  EXPECT_EQ(remote.CallCount(), 1u);
  EXPECT_EQ(pending(), fmt::format("[{}:4096]", order[129]));
}

TEST_F(WriteTest, AnOverdueBufferIsPushedByTheNextWrite) {
  server.fill(0);
  openFile();
  file_t& f = *record();
  f.wrBufDeadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  ASSERT_EQ(write(0, "a"), 1);  // nothing pending yet: nothing to push
  EXPECT_THAT(calls(), IsEmpty());
  ASSERT_EQ(write(kBlockSize, "b"), 1);
  settle();
  EXPECT_THAT(calls(), ElementsAre("Write 7 [0:1]"));
  EXPECT_EQ(pending(), "[0:4096 1:1]");
  // The push restarts the second.
  EXPECT_GT(f.wrBufDeadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  ASSERT_EQ(write(2 * kBlockSize, "c"), 1);
  EXPECT_EQ(remote.CallCount(), 1u);
}

TEST_F(WriteTest, TheDeadlineIsASecondAfterCreationAndIsNotMovedByWrites) {
  const auto before = std::chrono::steady_clock::now();
  file_t f;
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(f.wrBufDeadline, before + std::chrono::seconds(1));
  EXPECT_LE(f.wrBufDeadline, after + std::chrono::seconds(1));
  EXPECT_FALSE(f.wrBufDead());
  f.wrBufDeadline = std::chrono::steady_clock::now() - std::chrono::nanoseconds(1);
  EXPECT_TRUE(f.wrBufDead());
}

TEST_F(WriteTest, AFailedPushKeepsItsBlocksAndTheNextWriteAnswersIt) {
  server.fill(0);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(0, "first"), 5);
  record()->wrBufDeadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  remote.failing = {"Write"};
  EXPECT_EQ(write(kBlockSize, "second"), 6);  // pushes "first" in the background
  settle();
  EXPECT_EQ(pending(), "[0:4096 1:6]");
  EXPECT_EQ(write(2 * kBlockSize, "third"), -EIO);
  EXPECT_EQ(pending(), "[0:4096 1:6]");  // the failed write's own blocks are not entered
  EXPECT_EQ(record()->size, kBlockSize + 6);
  EXPECT_EQ(record()->numBlks, 2u);

  remote.failing.clear();
  remote.ClearCalls();
  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_THAT(calls(), ElementsAre("Write 7 [0:4096 1:6]"));
  EXPECT_EQ(server.contents(), "first" + std::string(kBlockSize - 5, '\0') + "second");
}

TEST_F(WriteTest, AFailedOldBlockReadBuffersNothing) {
  server.fill(5000);
  openFile();
  neverOverdue();
  remote.failing = {"Read"};
  EXPECT_EQ(write(100, "x"), -EIO);
  EXPECT_EQ(record()->wrBufLen(), 0u);
  EXPECT_EQ(record()->size, 5000u);
  EXPECT_THAT(calls(), ElementsAre("Read 7 0 1"));
}

TEST_F(WriteTest, OldBlocksComeFromTheBuffersFirst) {
  server.fill(5000);
  openFile();
  neverOverdue();
  read(0, 10);  // blocks 0 and 1 cached
  remote.ClearCalls();
  ASSERT_EQ(write(100, "x"), 1);
  ASSERT_EQ(write(200, "y"), 1);  // rebuilt from the pending version
  EXPECT_THAT(calls(), IsEmpty());
  // The cached entry follows the pending version.
  EXPECT_EQ((**record()->rdBuf.Get(0))[100], 'x');
  EXPECT_EQ((**record()->rdBuf.Get(0))[200], 'y');
}

TEST_F(WriteTest, FlushAndWriteWithoutRecordAnswerEio) {
  EXPECT_EQ(fs.Flush(kPath, kInode), -EIO);
  EXPECT_EQ(write(0, "x"), -EIO);
  EXPECT_THAT(calls(), IsEmpty());
}

// close(2) returns once the server has stored every byte (its push is
// answered) and sends nothing when nothing is pending; fsync also has the
// server sync them to its disk, and answers that sync's failure.
TEST_F(WriteTest, FlushPushesWhatIsPendingAndFsyncAlsoSyncs) {
  server.fill(0);
  openFile();
  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_THAT(calls(), IsEmpty());
  ASSERT_EQ(write(0, "abc"), 3);
  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_THAT(calls(), ElementsAre("Write 7 [0:3]"));
  EXPECT_EQ(server.contents(), "abc");
  remote.failing = {"Flush"};
  EXPECT_EQ(fs.Fsync(kPath, false, kInode), -EIO);
  remote.failing.clear();
  EXPECT_EQ(fs.Fsync(kPath, false, kInode), 0);
  EXPECT_THAT(calls(), ElementsAre("Write 7 [0:3]", "Flush 7", "Flush 7"));
}

TEST_F(WriteTest, ReleaseOfTheLastOpeningPushesPendingBlocks) {
  server.fill(0);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(0, "late"), 4);
  EXPECT_EQ(fs.Release(kPath, kInode), 0);
  EXPECT_THAT(calls(), ElementsAre("Write 7 [0:4]", "ReleaseUnwaited 7 false"));
  EXPECT_EQ(server.contents(), "late");
  EXPECT_FALSE(fs.getFile(kInode).second);
}

TEST_F(WriteTest, ReleaseAfterFlushSendsOnlyRelease) {
  server.fill(0);
  openFile();
  ASSERT_EQ(fs.Open(kPath, 0).first, 0);
  remote.ClearCalls();
  EXPECT_EQ(fs.Release(kPath, kInode), 0);
  EXPECT_EQ(record()->opencnt, 1);
  EXPECT_EQ(fs.Release(kPath, kInode), 0);
  EXPECT_FALSE(fs.getFile(kInode).second);
  // Without a record the release still reaches the server.
  EXPECT_EQ(fs.Release(kPath, kInode), 0);
  EXPECT_THAT(calls(), ElementsAre("ReleaseUnwaited 7 false", "ReleaseUnwaited 7 false", "ReleaseUnwaited 7 false"));
}

TEST_F(WriteTest, ReleaseAnswersEioWhenItsPushFails) {
  server.fill(0);
  openFile();
  ASSERT_EQ(write(0, "late"), 4);
  remote.failing = {"Write"};
  EXPECT_EQ(fs.Release(kPath, kInode), -EIO);
  EXPECT_THAT(calls(), ElementsAre("Write 7 [0:4]", "ReleaseUnwaited 7 false"));
  EXPECT_FALSE(fs.getFile(kInode).second);
}

// Nobody reads a release's answer, so nothing waits for it.
TEST_F(WriteTest, ReleaseDoesNotWaitForTheServer) {
  remote.onRelease = [](uint64_t, bool) { return -2; };
  EXPECT_EQ(fs.Release(kPath, kInode), 0);
  EXPECT_THAT(calls(), ElementsAre("ReleaseUnwaited 7 false"));
}

TEST_F(WriteTest, AWriteFarBeyondTheEndSendsOnlyItsBlocks) {
  server.fill(5000);
  openFile();
  const int64_t far = int64_t{1} << 50;
  ASSERT_EQ(write(far, "z"), 1);
  EXPECT_EQ(pending(), fmt::format("[1:4096 {}:1]", uint64_t(far) / kBlockSize));
  EXPECT_EQ(record()->size, uint64_t(far) + 1);
  EXPECT_EQ(record()->numBlks, uint64_t(far) / kBlockSize + 1);
  EXPECT_EQ(write(-1, "z"), -EINVAL);
  EXPECT_EQ(write(0, ""), 0);
}

// The server stores no block at index 2^40 or beyond: a write there would sit
// in the buffer until a push that the server refuses as a whole.
TEST_F(WriteTest, WritesStopAtTheLargestFile) {
  server.fill(5000);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(0, "kept"), 4);
  EXPECT_EQ(write(int64_t(kMaxFileBytes), "z"), -EFBIG);
  EXPECT_EQ(write(int64_t{1} << 62, "z"), -EFBIG);
  EXPECT_EQ(write(INT64_MAX, "z"), -EFBIG);
  EXPECT_EQ(write(int64_t(kMaxFileBytes) - 2, "xyz"), 2);  // the part that fits
  EXPECT_EQ(record()->size, kMaxFileBytes);
  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_EQ(server.blocks.at(0).substr(0, 4), "kept");
  EXPECT_EQ(server.blocks.at(kMaxFileBytes / kBlockSize - 1).substr(kBlockSize - 2), "xy");
}

}  // namespace
}  // namespace vorncli::filesys::testing
