// Truncate against the fake remote: the boundary blocks, the request shape and
// the record's state, by handle and by path.
#include <gtest/gtest.h>

#include <algorithm>

#include "vorncli/filesys/testing/server_file.h"

namespace vorncli::filesys::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks what a size change sends to the server, which old bytes survive it and what state it
// leaves in the record. The tests set up the fixture's in-memory file, some through writes that
// are still pending, then call Truncate and compare the recorded requests, in order, with the
// expected text. Requests made by the setup would show in that list, so openFile and ClearCalls
// drop them first. neverOverdue keeps written blocks in the buffer, so that the truncation itself
// has to push them.
class TruncateTest : public ContentTest {};

struct TruncateCase {
  uint64_t from, to;
  // A read is needed only when old bytes of a partial boundary block must be kept: 10000 to 5000
  // keeps 904 bytes of block 1, while 8192 to 10000 begins a new block and reads nothing.
  std::vector<uint64_t> reads;  // blocks read with a plain one-block Read
  // The offset is the block where old and new contents part. For 5000 to 20000 that is block 1,
  // sent whole with zeros after its 904 old bytes; block 4 gets 20000 - 16384 = 3616 zeros, and
  // blocks 2 and 3 stay holes.
  std::string request;          // "offset [index:length ...] numBlks size"
};

// Each case runs on an open file (by handle) and on a file that is not open (by path).
TEST_F(TruncateTest, SendsTheBoundaryBlocksOfEveryCase) {
  const std::vector<TruncateCase> cases = {
      {10000, 5000, {1}, "1 [1:904] 2 5000"},
      {10000, 8192, {}, "2 [] 2 8192"},
      {10000, 0, {}, "0 [] 0 0"},
      {5000, 6000, {1}, "1 [1:1904] 2 6000"},
      {5000, 20000, {1}, "1 [1:4096 4:3616] 5 20000"},
      {8192, 10000, {}, "2 [2:1808] 3 10000"},
      {8192, 16384, {}, "2 [] 4 16384"},
      {0, 5000, {}, "0 [1:904] 2 5000"},
      {0, 1, {}, "0 [0:1] 1 1"},
      {4096, 4095, {0}, "0 [0:4095] 1 4095"},
      {4095, 4096, {0}, "0 [0:4096] 1 4096"},
      {10000, 1, {0}, "0 [0:1] 1 1"},
      {0, uint64_t{1} << 62, {}, fmt::format("0 [] {} {}", uint64_t{1} << 50, uint64_t{1} << 62)},
  };
  for (bool byHandle : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << (byHandle ? " by handle" : " by path"));
      server.fill(c.from);
      truncated.clear();
      // A new FileSys for each case, so that no record or cached block of the case before affects
      // the requests.
      FileSys fresh(remote, withoutIdlePusher());
      uint64_t fh = tovel::kNoInode;
      if (byHandle) {
        ASSERT_EQ(fresh.Open(kPath, 0).first, 0);
        fh = kInode;
      }
      remote.ClearCalls();
      const std::string before = server.contents();

      EXPECT_EQ(fresh.Truncate(kPath, static_cast<int64_t>(c.to), fh), 0);
      std::vector<std::string> want;
      if (!byHandle) want.push_back("GetStat /f 18446744073709551615");
      for (uint64_t b : c.reads) want.push_back(fmt::format("Read 7 {} 1", b));
      want.push_back("Truncate 7 " + c.request);
      EXPECT_EQ(calls(), want);

      // Kept bytes are the old ones, new bytes are zeros.
      ASSERT_EQ(truncated.size(), 1u);
      // Built from the old contents, since server.contents() after the last case would have to
      // allocate 2^62 bytes.
      std::string after = before.substr(0, std::min(c.from, c.to));
      for (const auto& b : truncated[0]) {
        std::string expect(b.data.size(), '\0');
        const uint64_t at = b.offset * kBlockSize;
        // Copies no further than the kept bytes reach; what lies beyond stays zero in the expected
        // block.
        if (at < after.size()) after.copy(expect.data(), std::min<uint64_t>(b.data.size(), after.size() - at), at);
        EXPECT_EQ(b.data, expect) << "block " << b.offset;
      }

      auto [f, open] = fresh.getFile(kInode);
      EXPECT_EQ(open, byHandle);
      if (open) {
        EXPECT_EQ(f->size, c.to);
        EXPECT_EQ(f->numBlks, server.numBlks);
        EXPECT_EQ(f->rdBuf.Size(), 0u);
      }
    }
  }
}

TEST_F(TruncateTest, ToItsOwnSizePushesOnlyAndKeepsTheReadCache) {
  server.fill(5000);
  openFile();
  neverOverdue();
  read(0, 10);
  ASSERT_EQ(write(5000, std::string(4000, 'x')), 4000);  // extends the file to 9000
  remote.ClearCalls();

  EXPECT_EQ(fs.Truncate(kPath, 9000, kInode), 0);
  // Block 1 joins 904 old bytes with 3192 new ones, and block 2 takes the other 808. The size then
  // already matches, so Truncate returns before it clears the read cache.
  EXPECT_THAT(calls(), ElementsAre("Write 7 [1:4096 2:808]"));
  EXPECT_EQ(record()->wrBufLen(), 0u);
  EXPECT_EQ(record()->rdBuf.Size(), 2u);
  EXPECT_EQ(record()->size, 9000u);
}

TEST_F(TruncateTest, PendingBlocksArePushedBeforeTheyAreCut) {
  server.fill(0);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(0, std::string(6000, 'q')), 6000);
  EXPECT_EQ(fs.Truncate(kPath, 100, kInode), 0);
  // The order matters: a push arriving after the cut would grow the file back to 6000 bytes.
  EXPECT_THAT(calls(), ElementsAre("Write 7 [0:4096 1:1904]", "Read 7 0 1", "Truncate 7 0 [0:100] 1 100"));
  EXPECT_EQ(server.contents(), std::string(100, 'q'));
}

TEST_F(TruncateTest, APathWithoutAttributesAnswersItsStatus) {
  remote.onGetStat = [](const std::string&, uint64_t) { return tovelcli::StatReply{-2, std::nullopt}; };
  EXPECT_EQ(fs.Truncate(kPath, 10, tovel::kNoInode), -ENOENT);
  EXPECT_EQ(fs.Truncate(kPath, 10, 0), -ENOENT);
  // A valid handle of a file not open here: its attributes are fetched by inode.
  EXPECT_EQ(fs.Truncate(kPath, 10, kInode), -ENOENT);
  EXPECT_THAT(calls(), ElementsAre("GetStat /f 18446744073709551615", "GetStat /f 0", "GetStat /f 7"));
  // With handle 7 the temporary record exists before GetStat fails, so that path has to close it
  // again.
  EXPECT_FALSE(fs.getFile(kInode).second);
}

TEST_F(TruncateTest, AValidHandleOfAFileNotOpenHereFetchesItsAttributes) {
  server.fill(10000);
  EXPECT_EQ(fs.Truncate(kPath, 5000, kInode), 0);
  EXPECT_THAT(calls(), ElementsAre("GetStat /f 7", "Read 7 1 1", "Truncate 7 1 [1:904] 2 5000"));
  EXPECT_FALSE(fs.getFile(kInode).second);
}

TEST_F(TruncateTest, AFailedPushSendsNothingElseAndChangesNothing) {
  server.fill(0);
  openFile();
  ASSERT_EQ(write(0, "abc"), 3);
  remote.failing = {"Write"};
  EXPECT_EQ(fs.Truncate(kPath, 1, kInode), -EIO);
  EXPECT_THAT(calls(), ElementsAre("Write 7 [0:3]"));
  EXPECT_EQ(record()->size, 3u);
  // The refused block stays pending, so the written bytes are not lost with the failed truncation.
  EXPECT_EQ(record()->wrBufLen(), 1u);
}

TEST_F(TruncateTest, AFailedRequestKeepsTheSizeAndEmptiesTheReadCache) {
  server.fill(10000);
  openFile();
  read(0, 10);
  remote.failing = {"Truncate"};
  EXPECT_EQ(fs.Truncate(kPath, 8192, kInode), -EIO);
  // Size and block count change only after the server has agreed, whereas the read cache is
  // emptied before the request.
  EXPECT_EQ(record()->size, 10000u);
  EXPECT_EQ(record()->numBlks, 3u);
  EXPECT_EQ(record()->rdBuf.Size(), 0u);
}

TEST_F(TruncateTest, AFailedBlockReadAnswersEio) {
  server.fill(10000);
  remote.failing = {"Read"};
  EXPECT_EQ(fs.Truncate(kPath, 5000, tovel::kNoInode), -EIO);
  EXPECT_THAT(calls(), ElementsAre("GetStat /f 18446744073709551615", "Read 7 1 1"));
  EXPECT_FALSE(fs.getFile(kInode).second);
}

// A server block that holds fewer bytes than the size promises: the missing
// bytes count as zeros.
TEST_F(TruncateTest, AShortServerBlockCountsItsMissingBytesAsZeros) {
  server.fill(10000);
  server.blocks[1] = "short";
  EXPECT_EQ(fs.Truncate(kPath, 5000, tovel::kNoInode), 0);
  ASSERT_EQ(truncated.size(), 1u);
  // The 5 bytes held are followed by 904 - 5 = 899 zeros.
  EXPECT_EQ(truncated[0][0].data, "short" + std::string(899, '\0'));

  server.fill(10000);
  server.blocks.erase(1);  // a hole reads as zeros too
  truncated.clear();
  EXPECT_EQ(fs.Truncate(kPath, 6000, tovel::kNoInode), 0);
  EXPECT_EQ(truncated[0][0].data, std::string(1904, '\0'));
}

TEST_F(TruncateTest, ANegativeSizeIsRefused) {
  EXPECT_EQ(fs.Truncate(kPath, -1, kInode), -EINVAL);
  EXPECT_THAT(calls(), IsEmpty());
}

// A truncation of a file that another opening holds uses that opening's record.
TEST_F(TruncateTest, ByPathOfAnOpenFileUsesItsRecord) {
  server.fill(0);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(0, std::string(5000, 'r')), 5000);
  EXPECT_EQ(fs.Truncate(kPath, 4096, tovel::kNoInode), 0);
  // GetStat still reports size 0 here, as nothing was pushed yet. The record's 5000 must decide,
  // or the call would count as growth from 0 and cut away block 0.
  EXPECT_THAT(calls(), ElementsAre("GetStat /f 18446744073709551615", "Write 7 [0:4096 1:904]",
                                   "Truncate 7 1 [] 1 4096"));
  EXPECT_EQ(record()->opencnt, 1);
  EXPECT_EQ(record()->size, 4096u);
}

}  // namespace
}  // namespace vorncli::filesys::testing
