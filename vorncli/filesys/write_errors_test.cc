// Write errors reach the call that owns the data: a refused push answers the
// write that made it, or the next write, fsync, flush or close of the file;
// fsync pushes and then has the server sync; the last release drops what it
// still cannot push, and says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tovellib/refusal.h"
#include "vorncli/filesys/testing/server_file.h"

namespace vorncli::filesys::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace refusal = tovel::refusal;

struct Refusal {
  const char* name;
  int32_t code;  // 0: the connection failed, no refusal
  int err;
};

const Refusal kRefusals[] = {
    {"quota exceeded", refusal::kQuota, EDQUOT},     {"disk full", refusal::kNoSpace, ENOSPC},
    {"failed sync", refusal::kSyncFailed, EIO},      {"vanished inode", refusal::kNoInode, EIO},
    {"storage failure", refusal::kStorage, EIO},     {"internal failure", refusal::kInternal, EIO},
    {"lost connection", 0, EIO},
};

class WriteErrorTest : public ContentTest {
 protected:
  void refuse(const char* method, int32_t code) {
    remote.failing = {method};
    remote.failCode = code;
  }
  void accept() {
    remote.failing.clear();
    remote.failCode = 0;
  }
  void overdue() { record()->wrBufDeadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1); }
  std::string pending() { return FakeRemote::Text(record()->wrBufPop()); }
};

TEST(ErrnoOf, QuotaAndFullDiskAreKnownEverythingElseIsEio) {
  EXPECT_EQ(errnoOf(tovel::Error{"errno=-10015", refusal::kQuota}), EDQUOT);
  EXPECT_EQ(errnoOf(tovel::Error{"errno=-10016", refusal::kNoSpace}), ENOSPC);
  for (int32_t code : {0, refusal::kThreshold, refusal::kInternal, refusal::kSyncFailed, refusal::kNoInode,
                       refusal::kStorage, -10020, -1, 7}) {
    EXPECT_EQ(errnoOf(tovel::Error{"x", code}), EIO) << code;
  }
  // The mapping of every remote call goes through it.
  EXPECT_EQ(mapped(Result<int32_t>(std::unexpected(tovel::Error{"q", refusal::kQuota})), 0), -EDQUOT);
  EXPECT_EQ(mapped(Result<int32_t>(-2), -2), -ENOENT);
}

TEST_F(WriteErrorTest, NamespaceChangesAnswerTheRefusal) {
  refuse("NewNode", refusal::kQuota);
  EXPECT_EQ(fs.Mknod("/n", 0x8000 | 0644, 0), -EDQUOT);
  refuse("Setxattr", refusal::kNoSpace);
  EXPECT_EQ(fs.Setxattr("/n", "user.a", "v", 0), -ENOSPC);
}

// Every refusal at every call that owns the data. A push refused in the
// background leaves its blocks pending and its error latched; the next call
// retries them and answers the failure once; when the server takes them
// again, an fsync stores exactly the bytes whose writes were answered as
// written.
TEST_F(WriteErrorTest, EveryRefusalReachesTheWriteFsyncOrFlushThatOwnsTheData) {
  using Call = std::function<int(FileSys&)>;
  const std::pair<const char*, Call> callers[] = {
      {"write", [](FileSys& f) { return f.Write(kPath, std::string("second"), 5, kInode); }},
      {"fsync", [](FileSys& f) { return f.Fsync(kPath, false, kInode); }},
      {"fdatasync", [](FileSys& f) { return f.Fsync(kPath, true, kInode); }},
      {"flush (close)", [](FileSys& f) { return f.Flush(kPath, kInode); }},
  };
  for (const auto& r : kRefusals) {
    for (const auto& [callName, call] : callers) {
      SCOPED_TRACE(fmt::format("{} at {}", r.name, callName));
      accept();
      server.fill(0);
      FileSys fresh(remote, withoutIdlePusher());
      ASSERT_EQ(fresh.Open(kPath, 0).first, 0);
      file_t& f = *fresh.getFile(kInode).first;
      f.wrBufDeadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
      ASSERT_EQ(fresh.Write(kPath, std::string("first"), 0, kInode), 5);
      remote.ClearCalls();

      refuse("Write", r.code);
      fresh.pushIdle(std::chrono::steady_clock::now() + std::chrono::hours(2));
      settleRecord(f);
      EXPECT_EQ(f.pushErr, r.err) << "latched for the owner";
      EXPECT_EQ(call(fresh), -r.err);
      EXPECT_EQ(f.pushErr, 0) << "answered once, then cleared";
      EXPECT_EQ(FakeRemote::Text(f.wrBufPop()), "[0:5]");
      EXPECT_EQ(f.size, 5u);
      EXPECT_EQ(remote.Count("Flush"), 0u) << "no sync after a failed push";
      EXPECT_EQ(remote.Count("Write"), 2u) << "the call pushed again";
      EXPECT_TRUE(server.blocks.empty());

      accept();
      remote.ClearCalls();
      EXPECT_EQ(fresh.Fsync(kPath, false, kInode), 0);
      EXPECT_THAT(calls(), ElementsAre("Write 7 [0:5]", "Flush 7"));
      EXPECT_EQ(server.contents(), "first");
      EXPECT_EQ(f.wrBufLen(), 0u);
    }
  }
}

// The write that fills the buffer pushes it in the background and goes on;
// the next write answers the refusal and does not take its own bytes.
TEST_F(WriteErrorTest, TheWriteAfterARefusedBackgroundPushAnswersIt) {
  server.fill(0);
  openFile();
  neverOverdue();
  for (uint64_t b = 0; b < 129; ++b) ASSERT_EQ(write(b * kBlockSize, std::string(kBlockSize, 'a')), 4096);
  refuse("Write", refusal::kNoSpace);
  EXPECT_EQ(write(129 * kBlockSize, "b"), 1);
  settle();
  EXPECT_EQ(record()->wrBufLen(), 130u) << "the refused blocks are pending again";
  EXPECT_EQ(record()->pushErr, ENOSPC);
  EXPECT_EQ(write(130 * kBlockSize, "c"), -ENOSPC);
  EXPECT_EQ(record()->wrBufLen(), 130u);
  EXPECT_EQ(record()->size, 129 * kBlockSize + 1);
}

// A retry that succeeds has stored every refused block: the call answers
// success, and the file holds exactly what the writes said they wrote.
TEST_F(WriteErrorTest, ARetryThatSucceedsLosesNothingAndAnswersSuccess) {
  server.fill(0);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(0, "first"), 5);
  refuse("Write", refusal::kQuota);
  overdue();
  EXPECT_EQ(write(5, "second"), 6);  // pushes "first" in the background
  settle();
  EXPECT_EQ(record()->pushErr, EDQUOT);
  accept();
  EXPECT_EQ(write(5, "third"), 5);  // pushes what is pending again first
  EXPECT_EQ(record()->pushErr, 0);
  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_THAT(calls(), ElementsAre("Write 7 [0:5]", "Write 7 [0:11]", "Read 7 0 1", "Write 7 [0:11]"));
  EXPECT_EQ(server.contents(), "firstthirdd");
}

// A latched error from a push that a truncation or another opening's open
// made is kept for the owner; the owner's call retries and answers it. A read
// pushes nothing: it takes pending blocks from the buffer.
TEST_F(WriteErrorTest, PushesOfOtherCallsLeaveTheErrorToTheOwner) {
  server.fill(0);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(0, "data"), 4);
  refuse("Write", refusal::kQuota);

  std::string buf(10, '\0');
  EXPECT_EQ(fs.Read(kPath, buf, 0, kInode), 4);  // served from the write-back buffer
  EXPECT_EQ(buf.substr(0, 4), "data");
  EXPECT_EQ(remote.Count("Write"), 0u);
  EXPECT_EQ(fs.Truncate(kPath, 2, kInode), -EDQUOT);
  EXPECT_EQ(fs.Open(kPath, 0).first, -EDQUOT);
  EXPECT_EQ(record()->opencnt, 1);
  EXPECT_EQ(record()->pushErr, EDQUOT);
  EXPECT_EQ(record()->size, 4u);

  // Within the push delay, the write still retries because of the latch.
  EXPECT_EQ(write(4, "more"), -EDQUOT);
  EXPECT_EQ(record()->pushErr, 0);
  EXPECT_EQ(remote.Count("Write"), 3u);
  accept();
  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_EQ(server.contents(), "data");
}

TEST_F(WriteErrorTest, FsyncPushesThenAsksTheServerToSync) {
  server.fill(0);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(0, "abc"), 3);
  EXPECT_EQ(fs.Fsync(kPath, false, kInode), 0);
  ASSERT_EQ(write(3, "def"), 3);
  EXPECT_EQ(fs.Fsync(kPath, true, kInode), 0);
  EXPECT_EQ(fs.Fsync(kPath, false, kInode), 0);  // nothing pending: only the sync
  EXPECT_THAT(calls(),
              ElementsAre("Write 7 [0:3]", "Flush 7", "Read 7 0 1", "Write 7 [0:6]", "Flush 7", "Flush 7"));
  EXPECT_EQ(server.contents(), "abcdef");
}

TEST_F(WriteErrorTest, FsyncAnswersTheServersSyncFailure) {
  for (const auto& r : kRefusals) {
    SCOPED_TRACE(r.name);
    server.fill(0);
    accept();
    FileSys fresh(remote, withoutIdlePusher());
    ASSERT_EQ(fresh.Open(kPath, 0).first, 0);
    ASSERT_EQ(fresh.Write(kPath, std::string("abc"), 0, kInode), 3);
    remote.ClearCalls();
    refuse("Flush", r.code);
    EXPECT_EQ(fresh.Fsync(kPath, false, kInode), -r.err);
    EXPECT_EQ(fresh.Fsync(kPath, true, kInode), -r.err);
    // The blocks were stored by the first push and are not sent again.
    EXPECT_THAT(calls(), ElementsAre("Write 7 [0:3]", "Flush 7", "Flush 7"));
    EXPECT_EQ(server.contents(), "abc");
  }
}

TEST_F(WriteErrorTest, FsyncWithoutRecordAnswersEioAndSendsNothing) {
  EXPECT_EQ(fs.Fsync(kPath, false, kInode), -EIO);
  EXPECT_EQ(fs.Fsync(kPath, true, tovel::kNoInode), -EIO);
  EXPECT_THAT(calls(), IsEmpty());
}

// close(2) answers what flush answered; release's answer is ignored. The last
// release tries once more, then drops what it cannot push (memory stays
// bounded) with one line naming the file and the blocks lost.
TEST_F(WriteErrorTest, TheLastReleaseDropsWhatItCannotPushAndSaysSo) {
  server.fill(0);
  openFile();
  neverOverdue();
  ASSERT_EQ(write(0, std::string(2 * kBlockSize, 'x')), int(2 * kBlockSize));
  refuse("Write", refusal::kQuota);
  EXPECT_EQ(fs.Flush(kPath, kInode), -EDQUOT);
  std::weak_ptr<file_t> gone = record();

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fs.Release(kPath, kInode), -EDQUOT);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("inode 7: 2 written blocks could not be sent and are lost"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  // The background push lets go of the record just after its answer.
  for (int i = 0; i < 1000 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(gone.expired());
  EXPECT_THAT(calls(), ElementsAre("Write 7 [0:4096 1:4096]", "Write 7 [0:4096 1:4096]", "ReleaseUnwaited 7 false"));
  EXPECT_TRUE(server.blocks.empty());
}

// Another opening still holds the record: the blocks and the error stay for it.
TEST_F(WriteErrorTest, AReleaseThatIsNotTheLastKeepsTheBlocksForTheOtherOpening) {
  server.fill(0);
  openFile();
  ASSERT_EQ(fs.Open(kPath, 0).first, 0);
  neverOverdue();
  ASSERT_EQ(write(0, "kept"), 4);
  refuse("Write", refusal::kNoSpace);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fs.Release(kPath, kInode), -ENOSPC);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(fs.getFile(kInode).second);
  EXPECT_EQ(record()->opencnt, 1);
  EXPECT_EQ(pending(), "[0:4]");
  EXPECT_EQ(record()->pushErr, ENOSPC);

  accept();
  EXPECT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_EQ(fs.Release(kPath, kInode), 0);
  EXPECT_EQ(server.contents(), "kept");
}

}  // namespace
}  // namespace vorncli::filesys::testing
