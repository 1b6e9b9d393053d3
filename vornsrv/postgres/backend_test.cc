#include "vornsrv/postgres/backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "vornsrv/postgres/testing/test_db.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

StoreSettings Settings(std::string store, std::string blocks = "", std::string passwordFile = "") {
  StoreSettings s;
  s.store = std::move(store);
  s.blocks = std::move(blocks);
  s.passwordFile = std::move(passwordFile);
  return s;
}

TEST(PgBackendSettings, BadSettingsAreRefusedWithoutShowingSecrets) {
  vornsrv::testing::TempDir dir;
  const std::string empty = dir.path() + "/empty", missing = dir.path() + "/missing";
  const std::string open = dir.path() + "/open";
  std::ofstream(empty) << "\n";
  ::chmod(empty.c_str(), 0600);
  std::ofstream(open) << "hunter2\n";
  ::chmod(open.c_str(), 0644);
  struct Case {
    std::string name;
    StoreSettings settings;
    std::string says;  // part of the error
  } cases[] = {
      {"password in the URI", Settings("postgresql://u:hunter2@127.0.0.1:1/db"), "--store-password-file"},
      {"password as a parameter", Settings("postgresql://u@127.0.0.1:1/db?password=hunter2"), "VORNSRV_STORE_PASSWORD"},
      {"not a postgresql URI", Settings("mysql://u@h/db"), "postgresql://"},
      {"malformed URI", Settings("postgresql://u@h/db?nosuchparam=1"), "--store"},
      {"unknown blocks place", Settings("postgresql://u@127.0.0.1:1/db", "s3:bucket"), "--blocks"},
      {"password file missing", Settings("postgresql://u@127.0.0.1:1/db", "", missing), missing},
      {"password file empty", Settings("postgresql://u@127.0.0.1:1/db", "", empty), "empty"},
      {"password file everyone reads", Settings("postgresql://u@127.0.0.1:1/db", "", open), "chmod"},
  };
  for (const auto& c : cases) {
    auto b = OpenPostgresBackend(c.settings);
    ASSERT_FALSE(b) << c.name;
    EXPECT_NE(b.error().msg.find(c.says), std::string::npos) << c.name << ": " << b.error().msg;
    EXPECT_EQ(b.error().msg.find("hunter2"), std::string::npos) << c.name;
  }
}

TEST(PgBackendSettings, UnreachableServerIsUnavailable) {
  auto b = OpenPostgresBackend(Settings("postgresql://u@127.0.0.1:1/db"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, refusal::kUnavailable) << b.error().msg;
}

TEST(PgBackend, OpensStoresThatShareTheDatabase) {
  postgres::testing::TestDb db;
  if (!db.missing().empty()) GTEST_SKIP() << db.missing();
  // A password file of its owner's (the test server trusts loopback and
  // takes no password, but the file is read and given).
  vornsrv::testing::TempDir dir;
  const std::string pw = dir.path() + "/pw";
  std::ofstream(pw) << "s3cret\r\nsecond line\n";
  ::chmod(pw.c_str(), 0600);
  auto b = OpenPostgresBackend(Settings(db.uri(), "", pw));
  ASSERT_TRUE(b) << b.error().msg;
  EXPECT_EQ((*b)->Describe().find("s3cret"), std::string::npos);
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
