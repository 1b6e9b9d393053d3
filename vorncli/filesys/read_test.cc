// Open and Read against the fake remote: answers, bytes and request shapes.
#include <gtest/gtest.h>

#include "vorncli/filesys/testing/server_file.h"

namespace vorncli::filesys::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ReadTest : public ContentTest {};

struct ReadCase {
  int64_t ofst;
  size_t len;
  int want;                        // answer
  std::vector<std::string> sends;  // requests of a first read
};

// A file of 5000 bytes: block 0 holds 4096 bytes, block 1 holds 904.
TEST_F(ReadTest, FiveThousandByteFile) {
  const std::vector<ReadCase> cases = {
      {4096, 4096, 904, {"CachedRead 7 1 1"}},
      {0, 8192, 5000, {"CachedRead 7 0 2"}},
      {0, 1, 1, {"CachedRead 7 0 1"}},
      {4095, 2, 2, {"CachedRead 7 0 2"}},
      {4999, 100, 1, {"CachedRead 7 1 1"}},
      {5000, 4096, 0, {"CachedRead 7 1 1"}},  // inside block 1, past its bytes
      {5096, 4096, 0, {"CachedRead 7 1 1"}},
      {12288, 4096, 0, {}},  // block 3 and on lie past the end: nothing fetched
      {12300, 100, 0, {}},
      {int64_t{1} << 50, 4096, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "read " << c.len << " at " << c.ofst);
    server.fill(5000);
    remote.ClearCalls();
    FileSys fresh(remote, withoutIdlePusher());
    auto [status, handle] = fresh.Open(kPath, 0);
    ASSERT_EQ(status, 0);
    remote.ClearCalls();

    std::string buf(c.len, '\xee');
    int n = fresh.Read(kPath, buf, c.ofst, kInode);
    EXPECT_EQ(n, c.want);
    EXPECT_EQ(calls(), c.sends);
    if (n > 0) {
      EXPECT_EQ(buf.substr(0, n), patternBytes(c.ofst, n));
    }
  }
}

TEST_F(ReadTest, SecondReadOfTheSameRangeSendsNothing) {
  server.fill(5000);
  openFile();
  EXPECT_EQ(read(0, 8192), patternBytes(0, 5000));
  EXPECT_THAT(calls(), ElementsAre("CachedRead 7 0 2"));
  remote.ClearCalls();
  EXPECT_EQ(read(0, 8192), patternBytes(0, 5000));
  EXPECT_EQ(read(100, 10), patternBytes(100, 10));
  EXPECT_THAT(calls(), IsEmpty());
}

// Reads of 32 blocks from the start: the first fetches its own blocks, each
// later miss twice the previous one, the last no further than the file's end.
TEST_F(ReadTest, SequentialReadsFetchGrowingWindows) {
  server.fill(300 * kBlockSize);
  openFile();
  for (uint64_t at = 0; at < 300 * kBlockSize; at += 32 * kBlockSize) {
    ASSERT_EQ(read(at, 32 * kBlockSize), patternBytes(at, std::min(32 * kBlockSize, 300 * kBlockSize - at)));
  }
  EXPECT_THAT(calls(), ElementsAre("CachedRead 7 0 32", "CachedRead 7 32 64", "CachedRead 7 96 128",
                                   "CachedRead 7 224 76"));
}

// Past the first window the read continues its own stream: the second fetch
// reads ahead as far as the file goes.
TEST_F(ReadTest, OneLargeReadSpansSeveralWindows) {
  server.fill(500 * kBlockSize);
  openFile();
  EXPECT_EQ(read(kBlockSize, 400 * kBlockSize), patternBytes(kBlockSize, 400 * kBlockSize));
  EXPECT_THAT(calls(), ElementsAre("CachedRead 7 1 256", "CachedRead 7 257 243"));
}

// A read takes a block still pending in the write-back buffer from there:
// nothing is pushed or fetched for it.
TEST_F(ReadTest, APendingWriteIsReadFromTheWriteBackBuffer) {
  server.fill(4 * kBlockSize);
  openFile();
  neverOverdue();
  const std::string fresh(kBlockSize, 'w');
  ASSERT_EQ(write(3 * kBlockSize, fresh), int(kBlockSize));
  EXPECT_THAT(calls(), IsEmpty());  // the exact last block: nothing to read, nothing pushed yet

  EXPECT_EQ(read(3 * kBlockSize, kBlockSize), fresh);
  EXPECT_THAT(calls(), IsEmpty());
  EXPECT_EQ(record()->wrBufLen(), 1u);
}

TEST_F(ReadTest, OpenOfAnOpenFileRefreshesSizeAndBlockCount) {
  server.fill(5000);
  openFile();
  EXPECT_EQ(record()->size, 5000u);
  EXPECT_EQ(record()->numBlks, 2u);

  server.fill(9000);
  auto [status, handle] = fs.Open(kPath, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(record()->opencnt, 2);
  EXPECT_EQ(record()->size, 9000u);
  EXPECT_EQ(record()->numBlks, 3u);
  EXPECT_THAT(calls(), ElementsAre("OpenNode /f false", "GetStat /f 7"));
}

// Another device changed the file while it is open here: a new opening that
// finds another modification time or size reads the new bytes; one that finds
// the file as it was keeps what the read cache holds.
TEST_F(ReadTest, AnOpeningThatFindsTheFileChangedEmptiesTheReadCache) {
  struct Case {
    const char* name;
    int64_t mtime;
    uint64_t size;
    bool refetched;
  };
  const Case cases[] = {
      {"unchanged", 0, 5000, false},
      {"new modification time", 9, 5000, true},
      {"new size", 0, 6000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.fill(5000);
    server.mtime = 0;
    FileSys fresh(remote, withoutIdlePusher());
    ASSERT_EQ(fresh.Open(kPath, 0).first, 0);
    std::string first(100, '\0');
    ASSERT_EQ(fresh.Read(kPath, std::span<char>(first), 0, kInode), 100);

    server.fill(c.size);
    server.blocks[0] = std::string(kBlockSize, 'n');
    server.mtime = c.mtime;
    ASSERT_EQ(fresh.Open(kPath, 0).first, 0);
    std::string got(4, '\0');
    ASSERT_EQ(fresh.Read(kPath, std::span<char>(got), 0, kInode), 4);
    EXPECT_EQ(got, c.refetched ? "nnnn" : patternBytes(0, 4));
  }
}

// A second opening while the first holds unsent blocks: they are pushed before
// the attributes are fetched, so the refreshed size does not lose them.
TEST_F(ReadTest, OpenOfAFileWithPendingBlocksPushesThemFirst) {
  server.fill(5000);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(5000, "tail"), 4);
  EXPECT_EQ(fs.Open(kPath, 0).first, 0);
  EXPECT_THAT(calls(), ElementsAre("Read 7 1 1", "OpenNode /f false", "Write 7 [1:908]", "GetStat /f 7"));
  EXPECT_EQ(record()->size, 5004u);
  EXPECT_EQ(read(4990, 100), patternBytes(4990, 10) + "tail");

  ASSERT_EQ(write(6000, "more"), 4);
  remote.failing = {"Write"};
  EXPECT_EQ(fs.Open(kPath, 0).first, -EIO);
  EXPECT_EQ(record()->opencnt, 2);
  EXPECT_EQ(record()->size, 6004u);
}

TEST_F(ReadTest, OpenAnswersTheServersStatus) {
  remote.onOpenNode = [](const std::string&, bool) { return tovelcli::OpenReply{-2, 0}; };
  EXPECT_EQ(fs.Open(kPath, 0), std::make_pair(-ENOENT, uint64_t{0}));
  remote.failing = {"OpenNode"};
  EXPECT_EQ(fs.Open(kPath, 0), std::make_pair(-EIO, tovel::kNoInode));
  EXPECT_THAT(calls(), ElementsAre("OpenNode /f false", "OpenNode /f false"));
  EXPECT_FALSE(fs.getFile(0).second);
}

// The host sends no release for a failed open, so the opening is not kept.
TEST_F(ReadTest, OpenWhoseAttributesFailLeavesNoOpening) {
  remote.failing = {"GetStat"};
  EXPECT_EQ(fs.Open(kPath, 0), std::make_pair(-EIO, kInode));
  EXPECT_FALSE(fs.getFile(kInode).second);
}

TEST_F(ReadTest, ReadWithoutRecordAnswersEioAndSendsNothing) {
  std::string buf(10, '\0');
  EXPECT_EQ(fs.Read(kPath, buf, 0, kInode), -EIO);
  EXPECT_EQ(fs.Read(kPath, buf, 0, tovel::kNoInode), -EIO);
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ReadTest, EmptyFileAndEmptyBufferSendNothing) {
  server.fill(0);
  openFile();
  int n = -1;
  read(0, 4096, &n);
  EXPECT_EQ(n, 0);
  server.fill(5000);
  record()->size = 5000;
  record()->numBlks = 2;
  read(0, 0, &n);
  EXPECT_EQ(n, 0);
  read(-1, 10, &n);
  EXPECT_EQ(n, -EINVAL);
  EXPECT_THAT(calls(), IsEmpty());
}

// A file of 10 blocks of which the server holds only blocks 0 and 9.
TEST_F(ReadTest, HolesReadAsZerosAndShareOneBlock) {
  server.fill(10 * kBlockSize);
  for (uint64_t b = 1; b <= 8; ++b) server.blocks.erase(b);
  openFile();

  std::string want = patternBytes(0, 10 * kBlockSize);
  std::fill(want.begin() + kBlockSize, want.begin() + 9 * kBlockSize, '\0');
  EXPECT_EQ(read(0, 12 * kBlockSize), want);
  EXPECT_THAT(calls(), ElementsAre("CachedRead 7 0 10"));

  file_t& f = *record();
  EXPECT_EQ(f.rdBuf.Size(), 10u);
  for (uint64_t k = 1; k <= 8; ++k) EXPECT_EQ(*f.rdBuf.Get(k), HOLE()) << k;
  EXPECT_FALSE(f.rdBuf.Contains(10));
  EXPECT_EQ(*HOLE(), std::string(kBlockSize, '\0'));
}

TEST_F(ReadTest, FailedFetchAnswersEioAndCachesNothing) {
  server.fill(5000);
  openFile();
  remote.failing = {"CachedRead"};
  int n = 0;
  read(0, 100, &n);
  EXPECT_EQ(n, -EIO);
  EXPECT_EQ(record()->rdBuf.Size(), 0u);

  remote.failing.clear();
  EXPECT_EQ(read(0, 100), patternBytes(0, 100));
}

// A read whose window meets a block still pending here takes the pending
// bytes; the server's older version of that block never enters the read
// cache, where it would outlive the pending one once that is pushed.
TEST_F(ReadTest, APendingBlockKeepsTheServersOlderVersionOutOfTheReadCache) {
  server.fill(2 * kBlockSize);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(kBlockSize, "abc"), 3);
  record()->rdBuf.Clear();  // the window read below meets the server's block 1 first
  remote.ClearCalls();
  EXPECT_EQ(read(0, kBlockSize + 5), patternBytes(0, kBlockSize) + "abc" + patternBytes(kBlockSize + 3, 2));
  EXPECT_THAT(calls(), ElementsAre("CachedRead 7 0 2"));
  EXPECT_EQ(record()->wrBufLen(), 1u);
  EXPECT_FALSE(record()->rdBuf.Contains(1));

  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_EQ(read(kBlockSize, 5), "abc" + patternBytes(kBlockSize + 3, 2));
  EXPECT_EQ(server.contents(), patternBytes(0, kBlockSize) + "abc" + patternBytes(kBlockSize + 3, kBlockSize - 3));
}

// A server whose blocks disagree with the size never moves bytes to another
// offset: a short block inside the range reads as zeros up to 4096 bytes, and a
// block longer than 4096 bytes is cut there.
TEST_F(ReadTest, MalformedBlocksNeverShiftBytes) {
  server.fill(3 * kBlockSize);
  server.blocks[0] = patternBytes(0, 100);
  server.blocks[1] = patternBytes(kBlockSize, kBlockSize) + "EXTRA";
  openFile();

  std::string want = patternBytes(0, 3 * kBlockSize);
  std::fill(want.begin() + 100, want.begin() + kBlockSize, '\0');
  EXPECT_EQ(read(0, 3 * kBlockSize), want);
  EXPECT_EQ(read(kBlockSize, kBlockSize), patternBytes(kBlockSize, kBlockSize));
  // A range that ends in the short block ends with its bytes.
  EXPECT_EQ(read(0, kBlockSize), patternBytes(0, 100));
}

}  // namespace
}  // namespace vorncli::filesys::testing
