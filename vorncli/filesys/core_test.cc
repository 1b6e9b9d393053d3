// The core of FileSys: the result mapping, the open-file table and the
// attribute record the host sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "tovellib/utils.h"
#include "vorncli/filesys/testing/fake_remote.h"
#include "vorncli/filesys/filesys.h"
#include "vorncli/filesys/platform.h"

namespace vorncli::filesys {
namespace {

TEST(ResultMapping, EveryTabledCodeGivesThePlatformErrno) {
  const std::pair<int32_t, int> table[] = {
      {0, 0},         {-1, EPERM},   {-2, ENOENT},    {-3, EIO},
      {-4, EEXIST},   {-5, ENOTDIR}, {-6, EISDIR},    {-7, ENOTEMPTY},
      {-8, platform::kErrNoAttr}, {-9, ENAMETOOLONG},
  };
  for (auto [code, errnum] : table) {
    EXPECT_EQ(toFuseErrCode(code), errnum) << "code " << code;
    // The Result holds a value here, so mapped() takes its errno from the code and negates it for
    // the host.
    EXPECT_EQ(mapped(Result<int32_t>(code), code), -errnum) << "code " << code;
  }
#ifdef __linux__
  EXPECT_EQ(platform::kErrNoAttr, ENODATA);
#endif
}

TEST(ResultMapping, RemoteFailureIsEioLikeCodeMinusThree) {
  Result<int32_t> failed = tovel::Fail("request timeout");
  // The code argument is ignored when the call itself failed: 0 would otherwise map to success.
  // This error is neither a quota nor a disk-space refusal, so errnoOf falls to its default, EIO.
  EXPECT_EQ(mapped(failed, 0), -EIO);
  EXPECT_EQ(mapped(Result<int32_t>(-3), -3), -EIO);
}

TEST(ResultMapping, CodeOutsideTheTableIsEioAndTheNextCallWorks) {
  // -10 is just past the last tabled code and 1 has the wrong sign; all three values reach the
  // default branch of toFuseErrCode.
  for (int32_t code : {-10, 1, -9999}) EXPECT_EQ(toFuseErrCode(code), EIO) << "code " << code;
  // Also when it arrives as a reply code through an operation.
  FakeRemote remote;
  FileSys fs(remote);
  remote.onChmod = [](const std::string&, uint32_t) { return Result<tovelcli::StatReply>(tovelcli::StatReply{-9999, {}}); };
  EXPECT_EQ(fs.Chmod("/a", 0644), -EIO);
  remote.onChmod = [](const std::string&, uint32_t) { return Result<tovelcli::StatReply>(tovelcli::StatReply{}); };
  EXPECT_EQ(fs.Chmod("/a", 0644), 0);
}

TEST(OpenFileTable, TwoOpeningsShareOneRecordUntilTheLastClose) {
  FakeRemote remote;
  FileSys fs(remote);
  // getFile only looks up and must not create an entry, unlike openFile, which fills an empty
  // slot.
  EXPECT_FALSE(fs.getFile(5).second);

  FilePtr first = fs.openFile(5);
  FilePtr second = fs.openFile(5);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->opencnt, 2);

  // Takes the count from 2 to 1, so the record stays in the table; only the close that brings it
  // to 0 erases the entry.
  fs.closeFile(5);
  auto [kept, found] = fs.getFile(5);
  ASSERT_TRUE(found);
  EXPECT_EQ(kept, first);
  EXPECT_EQ(kept->opencnt, 1);

  fs.closeFile(5);
  EXPECT_FALSE(fs.getFile(5).second);
  fs.closeFile(5);  // without a record nothing happens
  EXPECT_FALSE(fs.getFile(5).second);

  // A new opening after the last close starts a fresh record.
  FilePtr again = fs.openFile(5);
  // first still holds the old record, so its memory cannot be reused and different pointers prove
  // that a new record was made.
  EXPECT_NE(again, first);
  EXPECT_EQ(again->opencnt, 1);
  // openFile, getFile and closeFile work on the table alone; telling the server about a release is
  // the job of release(), not of closeFile.
  EXPECT_EQ(remote.CallCount(), 0u);
}

TEST(OpenFileTable, RecordsAreKeptPerInode) {
  FakeRemote remote;
  FileSys fs(remote);
  FilePtr a = fs.openFile(1);
  FilePtr b = fs.openFile(2);
  EXPECT_NE(a, b);
  // Closing inode 1 must remove only its own entry and leave the record of inode 2 open.
  fs.closeFile(1);
  EXPECT_FALSE(fs.getFile(1).second);
  EXPECT_TRUE(fs.getFile(2).second);
}

class AttributeTest : public ::testing::Test {
 protected:
  AttributeTest() {
    // The callback reads stat through this at each call, so a test can fill the fields after
    // construction and still have them answered.
    remote.onGetStat = [this](const std::string&, uint64_t) {
      return tovelcli::StatReply{0, stat};
    };
  }
  // Declared before fs, which keeps a reference to it, so that it is constructed first and
  // destroyed last.
  FakeRemote remote;
  FileSys fs{remote};
  proto::Stat stat;
};

TEST_F(AttributeTest, OpenFileOf5000BytesShowsItsRecordAndTheCaller) {
  stat.set_inode(9);
  stat.set_mode(0x81A4);
  stat.set_size(10);  // the server's size is older than the record's
  stat.set_numblks(1);
  stat.set_blocksize(4096);
  stat.mutable_atime()->set_seconds(100);
  stat.mutable_atime()->set_nanos(7);
  stat.mutable_mtime()->set_seconds(200);
  stat.mutable_ctime()->set_seconds(300);
  stat.set_flags(0x20);
  FilePtr f = fs.openFile(9);
  // openFile asks the server for nothing, so the test sets the size and block count itself: 5000
  // bytes take two blocks of 4096.
  f->size = 5000;
  f->numBlks = 2;
  // attrOf calls this for each conversion; without it the ids come from getuid and getgid, as the
  // next test expects.
  fs.SetRequestOwner([] { return std::pair<uid_t, gid_t>{1234, 5678}; });

  Attr attr;
  // No handle is passed, so the inode 9 in the server's answer is what ties the path to the open
  // record.
  ASSERT_EQ(fs.Getattr("/f", &attr, tovel::kNoInode), 0);
  EXPECT_EQ(attr.flags, 0x20u);  // kept for the platforms whose struct stat has them
  struct stat st{};
  platform::FillStat(attr, &st);
  EXPECT_EQ(st.st_size, 5000);
  EXPECT_EQ(st.st_blocks, 2);  // 4096-byte blocks, not 512-byte units
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_ino, 9u);
  EXPECT_EQ(st.st_mode, 0x81A4u);
  EXPECT_EQ(st.st_dev, 0u);
  EXPECT_EQ(st.st_rdev, 0u);
  EXPECT_EQ(st.st_blksize, 4096);
  EXPECT_EQ(st.st_atim.tv_sec, 100);
  EXPECT_EQ(st.st_atim.tv_nsec, 7);
  EXPECT_EQ(st.st_mtim.tv_sec, 200);
  EXPECT_EQ(st.st_ctim.tv_sec, 300);
}

TEST_F(AttributeTest, WithoutOwnerCallbackTheProcessOwnsAndMissingTimesAreTheEpoch) {
  stat.set_inode(3);
  stat.set_mode(0x41ED);
  Attr attr;
  ASSERT_EQ(fs.Getattr("/d", &attr, tovel::kNoInode), 0);
  struct stat st;
  // Fills the struct with a non-zero pattern, so a field that FillStat left unwritten would fail
  // the zero checks below.
  std::memset(&st, 0xAB, sizeof(st));
  platform::FillStat(attr, &st);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_gid, getgid());
  EXPECT_EQ(st.st_atim.tv_sec, 0);
  EXPECT_EQ(st.st_atim.tv_nsec, 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 0);
  EXPECT_EQ(st.st_ctim.tv_sec, 0);
  // No record is open for inode 3, so the size is the unset field of the server's answer, 0.
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace vorncli::filesys
