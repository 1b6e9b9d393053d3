// The SQLite store on its own: an older database's use is recounted when it
// opens, and listings by id resume after a cursor.
#include "vornsrv/sqlite_store.h"

#include <gtest/gtest.h>

#include "tovellib/sqlite.h"
#include "vornsrv/testkit.h"

namespace vornsrv {
namespace {

using testing::TempDir;

// Each call makes its own SqliteShared, so a second Open of the same path takes nothing from the
// first but what the database file holds.
std::unique_ptr<Store> Open(const std::string& path) {
  auto s = OpenSqliteStore(std::make_shared<SqliteShared>(path));
  EXPECT_TRUE(s) << s.error().msg;
  return s ? std::move(*s) : nullptr;
}

TEST(SqliteStore, UseOfAnOlderDatabaseIsRecounted) {
  TempDir dir;
  std::string path = dir.path() + "/vornsrv.db";
  uint64_t expected = 0;
  {
    // The inner scope destroys this Store, and with it its connection, before the file is edited
    // directly below.
    auto s = Open(path);
    auto acc = s->AddAccount("old@example.org", "old", 0, 1);
    ASSERT_TRUE(acc);
    Time t{1, 0};
    auto d = s->NewNode(*acc, "/d", 0x41ed, t);
    auto f = s->NewNode(*acc, "/d/f", 0x81a4, t);
    ASSERT_TRUE(d && f);
    ASSERT_TRUE(s->SetXattr(*acc, "/d/f", "user.k", "value", XattrMode::Any, t));
    std::string block(1000, 'b');
    // BlockIn only views the bytes, so block must stay alive until Write returns.
    BlockIn b{0, block};
    ASSERT_TRUE(s->Write(*acc, *f, {&b, 1}, t));
    // Two nodes at 256, the name "user.k" (6), its value (5) and the block (1000) make 1523; the
    // root is not charged.
    expected = 2 * kNodeCharge + 6 + 5 + 1000;
    EXPECT_EQ(s->Usage(*acc)->used, expected);
  }
  {
    // As a database of the first schema left it: blocks only.
    auto db = tovel::sqlite::Db::Open(path);
    ASSERT_TRUE(db);
    // 1000 is the block's bytes alone; the lowered user_version is what marks the file as due for
    // a recount at the next open.
    ASSERT_TRUE((*db)->Exec("UPDATE accounts SET used=1000; PRAGMA user_version=1;"));
  }
  auto s = Open(path);
  auto acc = s->FindAccount("old@example.org");
  ASSERT_TRUE(acc);
  EXPECT_EQ(s->Usage(*acc)->used, expected);
}

TEST(SqliteStore, ListingByIdResumesAfterTheCursor) {
  TempDir dir;
  auto s = Open(dir.path() + "/vornsrv.db");
  auto acc = s->AddAccount("l@example.org", "l", 0, 1);
  ASSERT_TRUE(acc);
  Time t{1, 0};
  auto d = s->NewNode(*acc, "/d", 0x41ed, t);
  ASSERT_TRUE(d);
  std::vector<uint64_t> ids;
  // Created in neither name order nor its reverse, so that ById (z, a, m) cannot pass for ByName
  // (a, m, z).
  for (const char* name : {"/d/z", "/d/a", "/d/m"}) ids.push_back(*s->NewNode(*acc, name, 0x81a4, t));
  auto list = [&](ListOrder order, uint64_t after) {
    std::vector<std::string> names;
    EXPECT_TRUE(s->Readdir(*acc, *d, order, after, [&](const Entry& e) {
      names.push_back(e.name);
      return true;
    }));
    return names;
  };
  EXPECT_EQ(list(ListOrder::ByName, 0), (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(list(ListOrder::ById, 0), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(list(ListOrder::ById, ids[0]), (std::vector<std::string>{"a", "m"}));
  // The cursor is exclusive: after the highest id nothing is left, and Readdir still succeeds.
  EXPECT_EQ(list(ListOrder::ById, ids[2]), std::vector<std::string>{});
}

}  // namespace
}  // namespace vornsrv
