// The SQLite store on its own: an older database's use is recounted when it
// opens, its accounts get format 1, an account of an unknown format is not
// served, listings by id resume after a cursor, a removal gives back all it
// charged, and reads leave no transaction open.
#include "vornsrv/sqlite/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tovellib/sqlite.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using testing::TempDir;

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
    auto s = Open(path);
    auto acc = s->AddAccount("old@example.org", "old", 0, Format::V1, 1);
    ASSERT_TRUE(acc);
    Time t{1, 0};
    auto d = s->NewNode(*acc, "/d", 0x41ed, t);
    auto f = s->NewNode(*acc, "/d/f", 0x81a4, t);
    ASSERT_TRUE(d && f);
    ASSERT_TRUE(s->SetXattr(*acc, "/d/f", "user.k", "value", XattrMode::Any, t));
    std::string block(1000, 'b');
    BlockIn b{0, block};
    ASSERT_TRUE(s->Write(*acc, *f, {&b, 1}, t));
    expected = 2 * kNodeCharge + 6 + 5 + 1000;
    EXPECT_EQ(s->Usage(*acc)->used, expected);
  }
  {
    // As a database of the first schema left it: blocks only.
    auto db = tovel::sqlite::Db::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("UPDATE accounts SET used=1000; PRAGMA user_version=1;"));
  }
  auto s = Open(path);
  auto acc = s->FindAccount("old@example.org");
  ASSERT_TRUE(acc);
  EXPECT_EQ(s->Usage(*acc)->used, expected);
}

TEST(SqliteStore, AnOlderDatabaseKeepsItsAccountsAtFormatOne) {
  TempDir dir;
  std::string path = dir.path() + "/vornsrv.db";
  const Digest codeHash{1, 2, 3};
  uint64_t acc = 0, file = 0;
  {
    auto s = Open(path);
    auto a = s->AddAccount("old@example.org", "old", 0, Format::V1, 1);
    ASSERT_TRUE(a);
    acc = *a;
    ASSERT_TRUE(s->AddCode(acc, codeHash, "laptop", 100));
    auto f = s->NewNode(acc, "/f", 0x81a4, {1, 0});
    ASSERT_TRUE(f);
    file = *f;
    std::string block(4112, 'b');
    BlockIn b{0, block};
    ASSERT_TRUE(s->Write(acc, file, {&b, 1}, {1, 0}));
  }
  {
    // As the schema before formats left it: no format column.
    auto db = tovel::sqlite::Db::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("ALTER TABLE accounts DROP COLUMN format; PRAGMA user_version=2;"));
  }
  for (int open = 0; open < 2; ++open) {  // upgraded once, then opened as it is
    SCOPED_TRACE(open);
    auto s = Open(path);
    ASSERT_TRUE(s);
    if (open == 0) {
      auto e = s->Enrol(codeHash, "key", "", 2);
      ASSERT_TRUE(e);
      auto k = s->GetKey(e->keyId);
      ASSERT_TRUE(k);
      EXPECT_EQ(k->format, Format::V1);
      EXPECT_EQ(k->accId, acc);
    }
    // Its blocks are measured as format 1: 4112 bytes hold 4096, 4124 are too long.
    std::string full(4112, 'c'), longer(4124, 'c');
    BlockIn one{1, full}, two{2, longer};
    ASSERT_TRUE(s->Write(acc, file, {&one, 1}, {2, 0}));
    EXPECT_EQ(s->StatInode(acc, file)->size, 2 * 4096u);
    EXPECT_EQ(s->Write(acc, file, {&two, 1}, {2, 0}), std::unexpected(refusal::kBlockTooLong));
    EXPECT_EQ(s->Usage(acc)->used, kNodeCharge + 2 * 4112);
  }
  auto db = tovel::sqlite::Db::Open(path);
  ASSERT_TRUE(db);
  auto v = (*db)->Prepare("PRAGMA user_version");
  ASSERT_TRUE(v && *v->Step());
  EXPECT_EQ(v->Int(0), 5);
}

// A database from before the nodes kept their number of extended attributes
// gets the counts once; from then on every change keeps them.
TEST(SqliteStore, AnOlderDatabaseCountsItsExtendedAttributesOnce) {
  TempDir dir;
  std::string path = dir.path() + "/vornsrv.db";
  uint64_t acc = 0;
  const Time t{1, 0};
  {
    auto s = Open(path);
    auto a = s->AddAccount("old@example.org", "old", 0, Format::V1, 1);
    ASSERT_TRUE(a);
    acc = *a;
    ASSERT_TRUE(s->NewNode(acc, "/f", 0x81a4, t));
    ASSERT_TRUE(s->NewNode(acc, "/g", 0x81a4, t));
    for (const char* name : {"user.a", "user.b"}) ASSERT_TRUE(s->SetXattr(acc, "/f", name, "v", XattrMode::Any, t));
  }
  {
    auto db = tovel::sqlite::Db::Open(path);
    ASSERT_TRUE(db);
    auto dropped = (*db)->Exec("ALTER TABLE nodes DROP COLUMN xattr_count; PRAGMA user_version=3;");
    ASSERT_TRUE(dropped) << dropped.error().msg;
  }
  auto s = Open(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->StatPath(acc, "/f")->xattrs, 2u);
  EXPECT_EQ(s->StatPath(acc, "/g")->xattrs, 0u);
  ASSERT_TRUE(s->SetXattr(acc, "/f", "user.a", "replaced", XattrMode::Any, t));
  ASSERT_TRUE(s->RemoveXattr(acc, "/f", "user.b", t));
  ASSERT_TRUE(s->SetXattr(acc, "/g", "user.c", "v", XattrMode::CreateOnly, t));
  EXPECT_EQ(s->StatPath(acc, "/f")->xattrs, 1u);
  EXPECT_EQ(s->StatPath(acc, "/g")->xattrs, 1u);
}

// A database from before key checks gets their table when it opens: its
// keys sign in without one, and its accounts' next first key sets one.
TEST(SqliteStore, AnOlderDatabaseGetsKeyChecks) {
  TempDir dir;
  std::string path = dir.path() + "/vornsrv.db";
  const Digest first{1}, second{2}, fresh{3};
  uint64_t oldAcc = 0, newAcc = 0, oldKey = 0;
  {
    auto s = Open(path);
    oldAcc = *s->AddAccount("old@example.org", "old", 0, Format::V1, 1);
    newAcc = *s->AddAccount("new@example.org", "new", 0, Format::V1, 1);
    ASSERT_TRUE(s->AddCode(oldAcc, first, "a", 100) && s->AddCode(oldAcc, second, "b", 100) &&
                s->AddCode(newAcc, fresh, "c", 100));
    auto e = s->Enrol(first, "key", "", 2);
    ASSERT_TRUE(e);
    oldKey = e->keyId;
  }
  {
    auto db = tovel::sqlite::Db::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("DROP TABLE account_key_checks"));
  }
  auto s = Open(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetKey(oldKey)->keyCheck, "");
  const std::string check(32, 'k');
  auto later = s->Enrol(second, "key2", check, 3);
  ASSERT_TRUE(later);
  EXPECT_EQ(s->GetKey(later->keyId)->keyCheck, "") << "keys came before the check";
  auto firstKey = s->Enrol(fresh, "key3", check, 3);
  ASSERT_TRUE(firstKey);
  EXPECT_EQ(s->GetKey(firstKey->keyId)->keyCheck, check);
  EXPECT_EQ(s->GetKey(firstKey->keyId)->accId, newAcc);
}

TEST(SqliteStore, AnAccountOfAnUnknownFormatIsNotServed) {
  TempDir dir;
  std::string path = dir.path() + "/vornsrv.db";
  auto s = Open(path);
  auto acc = s->AddAccount("x@example.org", "x", 0, Format::V2, 1);
  ASSERT_TRUE(acc);
  const Digest code{9};
  ASSERT_TRUE(s->AddCode(*acc, code, "l", 100));
  auto e = s->Enrol(code, "key", "", 2);
  auto f = s->NewNode(*acc, "/f", 0x81a4, {1, 0});
  ASSERT_TRUE(e && f);
  {
    auto db = tovel::sqlite::Db::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("UPDATE accounts SET format=7"));
  }
  EXPECT_FALSE(s->GetKey(e->keyId));
  std::string block(100, 'b');
  BlockIn b{0, block};
  EXPECT_EQ(s->Write(*acc, *f, {&b, 1}, {2, 0}), std::unexpected(refusal::kStorage));
  EXPECT_EQ(s->Truncate(*acc, *f, 0, {&b, 1}, 1, 72, {2, 0}), std::unexpected(refusal::kStorage));
  EXPECT_EQ(s->StatInode(*acc, *f)->size, 0u);
}

TEST(SqliteStore, ListingByIdResumesAfterTheCursor) {
  TempDir dir;
  auto s = Open(dir.path() + "/vornsrv.db");
  auto acc = s->AddAccount("l@example.org", "l", 0, Format::V1, 1);
  ASSERT_TRUE(acc);
  Time t{1, 0};
  auto d = s->NewNode(*acc, "/d", 0x41ed, t);
  ASSERT_TRUE(d);
  std::vector<uint64_t> ids;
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
  EXPECT_EQ(list(ListOrder::ById, ids[2]), std::vector<std::string>{});
}

// Removing a file (or renaming over it) drops its blocks in the database and
// in segments, its extended attributes and its node: the account's use is
// what it was before, and no segment file stays.
TEST(SqliteStore, RemovalGivesBackAllItCharged) {
  TempDir dir;
  std::string path = dir.path() + "/vornsrv.db";
  auto s = Open(path);
  auto acc = s->AddAccount("r@example.org", "r", 0, Format::V1, 1);
  ASSERT_TRUE(acc);
  Time t{1, 0};
  uint64_t before = s->Usage(*acc)->used;
  ASSERT_TRUE(s->NewNode(*acc, "/d", 0x41ed, t));
  std::string block(1000, 'b');
  for (const char* name : {"/d/f", "/d/g", "/d/h"}) {
    auto f = s->NewNode(*acc, name, 0x81a4, t);
    ASSERT_TRUE(f);
    ASSERT_TRUE(s->SetXattr(*acc, name, "user.a", "value", XattrMode::Any, t));
    ASSERT_TRUE(s->SetXattr(*acc, name, "user.b", std::string(300, 'v'), XattrMode::Any, t));
    BlockIn inline_block{0, block};
    ASSERT_TRUE(s->Write(*acc, *f, {&inline_block, 1}, t));  // stays in the database
    BlockIn far[] = {{40, block}, {41, block}};                // go to a segment file
    ASSERT_TRUE(s->Write(*acc, *f, far, t));
  }
  ASSERT_TRUE(s->NewNode(*acc, "/d/bare", 0x81a4, t));
  EXPECT_FALSE(std::filesystem::is_empty(path + ".blocks"));
  ASSERT_TRUE(s->Rename(*acc, "/d/g", "/d/f", t));
  for (const char* name : {"/d/f", "/d/h", "/d/bare"}) ASSERT_TRUE(s->RemoveNode(*acc, name, false, t)) << name;
  ASSERT_TRUE(s->RemoveNode(*acc, "/d", true, t));
  EXPECT_EQ(s->Usage(*acc)->used, before);
  EXPECT_TRUE(std::filesystem::is_empty(path + ".blocks"));
}

// Every read, found or not, ends its transaction before it answers: a
// checkpoint from another connection can then take the whole WAL.
TEST(SqliteStore, ReadsLeaveNoTransactionOpen) {
  TempDir dir;
  std::string path = dir.path() + "/vornsrv.db";
  auto s = Open(path);
  auto acc = s->AddAccount("t@example.org", "t", 0, Format::V1, 1);
  ASSERT_TRUE(acc);
  Time t{1, 0};
  auto d = s->NewNode(*acc, "/d", 0x41ed, t);
  auto f = s->NewNode(*acc, "/d/f", 0x81a4, t);
  ASSERT_TRUE(d && f);
  ASSERT_TRUE(s->SetXattr(*acc, "/d/f", "user.a", "v", XattrMode::Any, t));
  std::string block(100, 'b');
  BlockIn b{0, block};
  ASSERT_TRUE(s->Write(*acc, *f, {&b, 1}, t));

  EXPECT_EQ(s->StatPath(*acc, "/d/f")->inode, *f);
  EXPECT_EQ(s->StatPath(*acc, "/d/missing"), std::unexpected(kENOENT));
  EXPECT_EQ(s->StatPath(*acc, "/d/f/below"), std::unexpected(kENOTDIR));
  EXPECT_EQ(*s->OpenNode(*acc, "/d", true), *d);
  EXPECT_EQ(*s->GetXattr(*acc, "/d/f", "user.a"), "v");
  EXPECT_EQ(s->GetXattr(*acc, "/d/f", "user.none"), std::unexpected(kENOATTR));
  EXPECT_EQ(s->ListXattr(*acc, "/d/f")->size(), 1u);
  size_t entries = 0;
  EXPECT_TRUE(s->Readdir(*acc, *d, ListOrder::ById, 0, [&](const Entry&) { return ++entries, false; }));
  EXPECT_EQ(entries, 1u);
  std::string fuuid;
  size_t blocks = 0;
  EXPECT_TRUE(s->ReadBlocks(*acc, *f, 0, 8, fuuid, [&](uint64_t, std::string_view, const Digest&) {
    return ++blocks, true;
  }));
  EXPECT_EQ(blocks, 1u);
  EXPECT_TRUE(s->Usage(*acc));

  auto other = tovel::sqlite::Db::Open(path);
  ASSERT_TRUE(other);
  auto ck = (*other)->Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(ck);
  ASSERT_TRUE(ck->Step().value_or(false));
  EXPECT_EQ(ck->Int(0), 0) << "a reader held the WAL";
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
}

}  // namespace
}  // namespace vornsrv
