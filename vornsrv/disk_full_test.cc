// A full disk under the data directory (a 20 MiB tmpfs): changes that add
// data are refused with refusal::kNoSpace and store nothing, removals still go
// through and give the room back, and GetStatfs tells the real numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tovellib/sqlite.h"
#include "vornsrv/codes.h"
#include "vornsrv/sqlite/store.h"
#include "vornsrv/testing/tmpfs.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;

constexpr uint64_t kDisk = 20 << 20;
constexpr int kBlocksPerWrite = 64;  // 256 KiB of data a request

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    ServerOptions opts;
    opts.dataDir = disk.path() + "/data";
    srv = std::make_unique<TestServer>(opts);
    c = srv->SignedIn("full@example.org");
  }
  uint64_t NewFile(const std::string& path, int32_t want = kOk) {
    proto::NewNode n;
    n.set_path(path);
    n.set_mode(0x81a4);
    proto::NewNodeRes r;
    EXPECT_EQ(c->Call(n, r), want) << path;
    return r.inode();
  }
  int32_t Write(uint64_t inode, uint64_t first) {
    proto::Write w;
    w.set_inode(inode);
    for (int i = 0; i < kBlocksPerWrite; ++i) {
      auto* b = w.add_blocks();
      b->set_offset(first + i);
      b->set_data(std::string(4112, static_cast<char>('a' + i % 26)));
    }
    return c->Call<proto::WriteRes>(w);
  }
  // Writes files of 2 MiB until a write is refused; answers its code and
  // the files written.
  int32_t FillWithFiles(std::vector<std::string>& files) {
    for (int f = 0; f < 40; ++f) {
      std::string path = "/f" + std::to_string(f);
      uint64_t ino = NewFile(path);
      if (ino == 0) return refusal::kNoSpace;
      files.push_back(path);
      for (uint64_t blk = 0; blk < 512; blk += kBlocksPerWrite) {
        int32_t code = Write(ino, blk);
        if (code != kOk) {
          EXPECT_EQ(Stat(ino).numblks(), blk) << "a refused write stores nothing";
          return code;
        }
      }
    }
    return kOk;
  }
  proto::Stat Stat(uint64_t inode) { return c->Stat(inode); }
  proto::Statfs Statfs() {
    proto::GetStatfsRes r;
    EXPECT_EQ(c->Call(proto::GetStatfs(), r), kOk);
    return r.statfs();
  }
  int32_t Remove(const std::string& path) {
    proto::RemoveNode rm;
    rm.set_path(path);
    return c->Call<proto::RemoveNodeRes>(rm);
  }

  Tmpfs disk{kDisk};
  std::unique_ptr<TestServer> srv;
  std::unique_ptr<Client> c;
};

TEST_F(DiskFull, OwnWritesStopShortAndRemovalsGiveRoomBack) {
  proto::Statfs empty = Statfs();
  EXPECT_EQ(empty.bsize(), 4096u);
  EXPECT_EQ(empty.numblks(), kDisk / 4096);
  EXPECT_GT(empty.bfree(), 0u);
  EXPECT_GT(empty.bavail(), 0u);
  EXPECT_LE(empty.bavail(), empty.bfree());

  std::vector<std::string> files;
  ASSERT_EQ(FillWithFiles(files), refusal::kNoSpace);
  ASSERT_GE(files.size(), 2u);
  proto::Statfs full = Statfs();
  EXPECT_EQ(full.numblks(), kDisk / 4096);
  EXPECT_LT(full.bavail(), empty.bavail() / 4);
  // Removing every file works on the full disk and gives the room back.
  for (const auto& f : files) ASSERT_EQ(Remove(f), kOk) << f;
  proto::Statfs after = Statfs();
  EXPECT_GT(after.bavail(), empty.bavail() * 3 / 4);
  std::vector<std::string> again;
  EXPECT_EQ(FillWithFiles(again), refusal::kNoSpace);
  EXPECT_GE(again.size(), files.size() - 1) << "the freed room is used again";
}

TEST_F(DiskFull, QuotaLargerThanTheDiskShowsWhatTheDiskTakes) {
  auto q = srv->SignedIn("big@example.org", 1 << 30);
  proto::GetStatfsRes withQuota;
  ASSERT_EQ(q->Call(proto::GetStatfs(), withQuota), kOk);
  proto::Statfs disk = Statfs();
  EXPECT_EQ(withQuota.statfs().numblks(), (1u << 30) / 4096);
  EXPECT_GT(withQuota.statfs().bavail(), 0u);
  EXPECT_EQ(withQuota.statfs().bavail(), disk.bavail());
  EXPECT_GT(withQuota.statfs().ffree(), 0u);
}

TEST_F(DiskFull, RemovalsWorkWhenAnotherProgramFilledTheDisk) {
  uint64_t ino = NewFile("/keep");
  for (uint64_t blk = 0; blk < 512; blk += kBlocksPerWrite) ASSERT_EQ(Write(ino, blk), kOk);
  std::string reserve = ReservePath(srv->dir() + "/vornsrv.db");
  ASSERT_EQ(::access(reserve.c_str(), F_OK), 0) << "a reserve is kept";
  {
    // An empty WAL: whatever the removal writes needs new room on the disk.
    auto db = tovel::sqlite::Db::Open(srv->dir() + "/vornsrv.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  std::string filler = disk.path() + "/filler";
  ASSERT_GT(disk.Fill(filler), 0u);
  EXPECT_EQ(Write(ino, 512), refusal::kNoSpace);
  EXPECT_EQ(Stat(ino).numblks(), 512u);
  EXPECT_EQ(Remove("/keep"), kOk);
  EXPECT_EQ(Statfs().numblks(), kDisk / 4096);
  // The file's blocks were in segment files, which went with it.
  std::string segments = SegmentDirPath(srv->dir() + "/vornsrv.db");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(segments), std::filesystem::directory_iterator()), 0);
  // The other program's file goes: the server writes again and makes its reserve anew.
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  uint64_t next = NewFile("/next");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Write(next, 0), kOk);
  EXPECT_EQ(::access(reserve.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vornsrv
