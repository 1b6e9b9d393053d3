// Every refusal of a data-changing request reaches the caller with its own
// code, and a refused request stores nothing of itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tovellib/sqlite.h"
#include "vornsrv/codes.h"
#include "vornsrv/testing/backends.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;

constexpr uint32_t kFileMode = 0x81a4;

// The indexes count blocks, not bytes. Each block is filled with one letter chosen by its index,
// 'a' for 0 and 'd' for 3, starting over at 26.
proto::Write WriteOf(uint64_t inode, std::initializer_list<uint64_t> indexes, size_t len = 4112) {
  proto::Write w;
  w.set_inode(inode);
  for (uint64_t i : indexes) {
    auto* b = w.add_blocks();
    b->set_offset(i);
    b->set_data(std::string(len, static_cast<char>('a' + i % 26)));
  }
  return w;
}

class Refusals : public OnEveryBackend {
 protected:
  // An account with room for one file of 3 blocks and 100 bytes more.
  static constexpr uint64_t kQuota = kNodeCharge + 3 * 4112 + 100;

  // Creating /f takes the node charge out of the quota, so each test starts with 3 x 4112 + 100 =
  // 12436 bytes left.
  void Prepare() override {
    c = srv.SignedIn("r@example.org", kQuota);
    ino = New("/f");
  }
  uint64_t New(const std::string& path, int32_t want = kOk) { return c->NewNode(path, kFileMode, want); }
  proto::Stat Stat(uint64_t inode) { return c->Stat(inode); }
  // Derived from the total and free counts the server reports, so it shows the account as a client
  // sees it.
  uint64_t UsedBlocks() {
    proto::GetStatfsRes r;
    EXPECT_EQ(c->Call(proto::GetStatfs(), r), kOk);
    return r.statfs().numblks() - r.statfs().bfree();
  }
  // A second connection to the file the server has open, for tests on the embedded engine only.
  // Answers null after recording a failure.
  std::unique_ptr<tovel::sqlite::Db> Database() {
    auto db = tovel::sqlite::Db::Open(srv.dir() + "/vornsrv.db");
    EXPECT_TRUE(db);
    return db ? std::move(*db) : nullptr;
  }

  // Declared before c, so the client is destroyed while its server still exists.
  TestServer srv{Options()};
  std::unique_ptr<Client> c;
  uint64_t ino = 0;
};

TEST_P(Refusals, QuotaCountsBlocksNodesAndAttributes) {
  // Takes 12336 of the 12436 bytes left. With 100 to spare, another block of 4112 or an attribute
  // value of 200 no longer fits.
  ASSERT_EQ(c->Call<proto::WriteRes>(WriteOf(ino, {0, 1, 2})), kOk);
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  } cases[] = {
      {"write past the quota", [&] { return c->Call<proto::WriteRes>(WriteOf(ino, {3})); }},
      {"rewrite and growth past the quota", [&] { return c->Call<proto::WriteRes>(WriteOf(ino, {2, 3})); }},
      {"truncate growing past the quota",
       [&] {
         // Grows the file from three blocks to four and sends the new last one, index 3. The size
         // counts 4096 bytes per block although 4112 are sent.
         proto::Truncate t;
         t.set_inode(ino);
         t.set_offset(3);
         for (uint64_t i : {3}) {
           auto* b = t.add_blocks();
           b->set_offset(i);
           b->set_data(std::string(4112, 't'));
         }
         t.set_numblks(4);
         t.set_size(4 * 4096);
         return c->Call<proto::TruncateRes>(t);
       }},
      {"a node past the quota",
       [&] {
         proto::NewNode n;
         n.set_path("/g");
         n.set_mode(kFileMode);
         return c->Call<proto::NewNodeRes>(n);
       }},
      {"an attribute past the quota",
       [&] {
         proto::Setxattr x;
         x.set_path("/f");
         x.set_name("user.big");
         x.set_value(std::string(200, 'v'));
         return c->Call<proto::SetxattrRes>(x);
       }},
  };
  for (auto& tc : cases) {
    // A refusal must leave usage and block count as they were, which also lets every case start
    // from the same 100 spare bytes. For the write of blocks 2 and 3 this means the request is
    // refused as a whole, although rewriting block 2 alone needs no more room.
    uint64_t before = UsedBlocks();
    uint64_t blocks = Stat(ino).numblks();
    EXPECT_EQ(tc.call(), refusal::kQuota) << tc.name;
    EXPECT_EQ(UsedBlocks(), before) << tc.name;
    EXPECT_EQ(Stat(ino).numblks(), blocks) << tc.name;
  }
  // A small attribute still fits; removing things is never refused, and gives room back.
  proto::Setxattr x;
  x.set_path("/f");
  x.set_name("user.s");
  x.set_value("1");
  EXPECT_EQ(c->Call<proto::SetxattrRes>(x), kOk);
  proto::Removexattr rx;
  rx.set_path("/f");
  rx.set_name("user.s");
  EXPECT_EQ(c->Call<proto::RemovexattrRes>(rx), kOk);
  proto::RemoveNode rm;
  rm.set_path("/f");
  ASSERT_EQ(c->Call<proto::RemoveNodeRes>(rm), kOk);
  EXPECT_EQ(UsedBlocks(), 0u);
  // The same path was refused above for lack of room.
  EXPECT_NE(New("/g"), 0u);
}

// The client still holds the inode number after the path is removed. Using it must neither bring
// the file back nor charge the account.
TEST_P(Refusals, VanishedInodeRefusesDataChanges) {
  ASSERT_EQ(c->Call<proto::WriteRes>(WriteOf(ino, {0})), kOk);
  proto::RemoveNode rm;
  rm.set_path("/f");
  ASSERT_EQ(c->Call<proto::RemoveNodeRes>(rm), kOk);
  proto::Truncate t;
  t.set_inode(ino);
  proto::Flush f;
  f.set_inode(ino);
  EXPECT_EQ(c->Call<proto::WriteRes>(WriteOf(ino, {1})), refusal::kNoInode);
  EXPECT_EQ(c->Call<proto::TruncateRes>(t), refusal::kNoInode);
  EXPECT_EQ(c->Call<proto::FlushRes>(f), refusal::kNoInode);
  EXPECT_EQ(UsedBlocks(), 0u);
}

// Faults injected into the embedded engine's own files.
class SqliteRefusals : public Refusals {};

TEST_P(SqliteRefusals, StorageFailureStoresNoneOfTheRequest) {
  // The second block of a request fails to store, as a broken disk would.
  auto db = Database();
  // The trigger is part of the database schema, so it also fires for the server's own connection.
  // It lets index 0 through and stops index 1; ABORT undoes just the failing statement, so block 0
  // disappears only if the server rolls back the whole transaction.
  ASSERT_TRUE(db->Exec("CREATE TRIGGER fail_block BEFORE INSERT ON file_blocks WHEN NEW.idx = 1 "
                       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"));
  EXPECT_EQ(c->Call<proto::WriteRes>(WriteOf(ino, {0, 1})), refusal::kStorage);
  EXPECT_EQ(Stat(ino).numblks(), 0u);
  EXPECT_EQ(Stat(ino).size(), 0u);
  proto::Read r;
  r.set_inode(ino);
  // Four blocks from the start cover both indexes of the refused write, so a leftover block 0
  // would show up.
  r.set_count(4);
  proto::ReadRes rr;
  ASSERT_EQ(c->Call(r, rr), kOk);
  EXPECT_EQ(rr.blocks_size(), 0);
  ASSERT_TRUE(db->Exec("DROP TRIGGER fail_block"));
  // The same request passes once the trigger is gone: the failure left nothing behind that blocks
  // a retry.
  EXPECT_EQ(c->Call<proto::WriteRes>(WriteOf(ino, {0, 1})), kOk);
}

TEST_P(SqliteRefusals, FailedSyncIsRefused) {
  ASSERT_EQ(c->Call<proto::WriteRes>(WriteOf(ino, {0})), kOk);
  // With the database's files gone from the directory nothing can be synced.
  std::string db = srv.dir() + "/vornsrv.db";
  // The log file exists while the server has the database open. Unlinking takes away the names
  // only; the server's open descriptors remain.
  ASSERT_EQ(::unlink((db + "-wal").c_str()), 0);
  ASSERT_EQ(::unlink(db.c_str()), 0);
  proto::Flush f;
  f.set_inode(ino);
  // The earlier write was accepted, so the flush is where the client learns that its data could
  // not be made durable.
  EXPECT_EQ(c->Call<proto::FlushRes>(f), refusal::kSyncFailed);
}

VORN_ON_EVERY_BACKEND(Refusals);
// Runs on the embedded engine alone, because these tests reach into its database file.
VORN_ON_SQLITE(SqliteRefusals);

}  // namespace
}  // namespace vornsrv
