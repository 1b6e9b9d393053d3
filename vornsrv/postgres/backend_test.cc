#include "vornsrv/postgres/backend.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vornsrv/postgres/testing/test_db.h"
#include "vornsrv/testkit.h"

namespace vornsrv {
namespace {

TEST(PgBackendSettings, BadSettingsAreRefusedWithoutShowingSecrets) {
  vornsrv::testing::TempDir dir;
  const std::string empty = dir.path() + "/empty", missing = dir.path() + "/missing";
  std::ofstream(empty) << "\n";
  struct Case {
    std::string name;
    StoreSettings settings;
    std::string says;  // part of the error
  } cases[] = {
      {"password in the URI", {"postgresql://u:hunter2@127.0.0.1:1/db"}, "--store-password-file"},
      {"password as a parameter", {"postgresql://u@127.0.0.1:1/db?password=hunter2"}, "VORNSRV_STORE_PASSWORD"},
      {"not a postgresql URI", {"mysql://u@h/db"}, "postgresql://"},
      {"malformed URI", {"postgresql://u@h/db?nosuchparam=1"}, "--store"},
      {"unknown blocks place", {"postgresql://u@127.0.0.1:1/db", "s3:bucket"}, "--blocks"},
      {"password file missing", {"postgresql://u@127.0.0.1:1/db", "", missing}, missing},
      {"password file empty", {"postgresql://u@127.0.0.1:1/db", "", empty}, "empty"},
  };
  for (const auto& c : cases) {
    auto b = OpenPostgresBackend(c.settings);
    ASSERT_FALSE(b) << c.name;
    EXPECT_NE(b.error().msg.find(c.says), std::string::npos) << c.name << ": " << b.error().msg;
    EXPECT_EQ(b.error().msg.find("hunter2"), std::string::npos) << c.name;
  }
}

TEST(PgBackendSettings, UnreachableServerIsUnavailable) {
  auto b = OpenPostgresBackend({"postgresql://u@127.0.0.1:1/db"});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, kRefuseUnavailable) << b.error().msg;
}

TEST(PgBackend, OpensStoresThatShareTheDatabase) {
  postgres::testing::TestDb db;
  if (!db.missing().empty()) GTEST_SKIP() << db.missing();
  auto b = OpenPostgresBackend({db.uri()});
  ASSERT_TRUE(b) << b.error().msg;
  EXPECT_EQ((*b)->Describe().find("postgresql "), 0u) << (*b)->Describe();
  EXPECT_NE((*b)->Describe().find(", blocks in the database"), std::string::npos) << (*b)->Describe();
  auto one = (*b)->Open();
  auto two = (*b)->Open();
  ASSERT_TRUE(one && two);
  auto acc = (*one)->AddAccount("a@example.org", "A", 0, Format::V2, 1);
  ASSERT_TRUE(acc);
  auto ino = (*one)->NewNode(*acc, "/f", kTypeFile | 0600, {1, 0});
  ASSERT_TRUE(ino);
  std::string block(200, 'z');
  BlockIn in{0, block};
  ASSERT_TRUE((*one)->Write(*acc, *ino, std::span(&in, 1), {2, 0}));
  // The other store (another worker or frontend) sees it all at once.
  EXPECT_EQ((*two)->FindAccount("a@example.org").value_or(0), *acc);
  std::string fuuid, got;
  ASSERT_TRUE((*two)->ReadBlocks(*acc, *ino, 0, 1, fuuid, [&](uint64_t, std::string_view d, const Digest&) {
    got = d;
    return true;
  }));
  EXPECT_EQ(got, block);
  EXPECT_EQ(fuuid.size(), 16u);
  auto space = (*two)->DiskSpace();
  ASSERT_TRUE(space);
  EXPECT_GT(space->available, uint64_t{1} << 40);
}

}  // namespace
}  // namespace vornsrv
