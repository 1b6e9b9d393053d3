#include "vornsrv/open_backend.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vornsrv/admin.h"
#include "vornsrv/server.h"
#include "vornsrv/sqlite/backend.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using testing::TempDir;

StoreSettings Settings(std::string store, std::string blocks = "") {
  StoreSettings s;
  s.store = std::move(store);
  s.blocks = std::move(blocks);
  return s;
}

TEST(OpenBackend, SqliteInTheDataDirectoryByDefault) {
  TempDir dir;
  for (const char* store : {"", "sqlite"}) {
    SCOPED_TRACE(store);
    auto backend = OpenBackend(dir.path(), Settings(store));
    ASSERT_TRUE(backend) << backend.error().msg;
    EXPECT_NE(dynamic_cast<SqliteBackend*>(backend->get()), nullptr);
    EXPECT_EQ((*backend)->Describe(), "sqlite " + dir.path() + "/vornsrv.db");
  }
  // Stores of one backend see each other's changes.
  auto backend = OpenBackend(dir.path(), {});
  ASSERT_TRUE(backend);
  auto a = (*backend)->Open(), b = (*backend)->Open();
  ASSERT_TRUE(a && b);
  auto acc = (*a)->AddAccount("one@example.org", "one", 0, Format::V1, 1);
  ASSERT_TRUE(acc);
  EXPECT_EQ((*b)->FindAccount("one@example.org"), *acc);
}

TEST(OpenBackend, BadSettingsAreRefusedWithoutShowingSecrets) {
  TempDir dir;
  struct Case {
    StoreSettings settings;
    const char* says;
  } cases[] = {
      {Settings("mysql://u:hunter2@db.example.org/vorn"), "store setting"},
      {Settings("hunter2"), "store setting"},
      {Settings("u:hunter2@db.example.org"), "store setting"},
      {Settings("", "rados:pool"), "blocks"},
      {Settings("sqlite", "rados:pool/ns"), "blocks"},
      // A port nothing listens on: the server cannot be reached.
      {Settings("postgresql://u:hunter2@127.0.0.1:1/vorn"), ""},
      {Settings("postgres://u:hunter2@127.0.0.1:1/vorn"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.store + " " + c.settings.blocks);
    auto backend = OpenBackend(dir.path(), c.settings);
    ASSERT_FALSE(backend);
    EXPECT_NE(backend.error().msg.find(c.says), std::string::npos) << backend.error().msg;
    EXPECT_EQ(backend.error().msg.find("hunter2"), std::string::npos) << backend.error().msg;
  }
  EXPECT_FALSE(OpenBackend("", {}));
}

TEST(ServerBackend, ABadStoreSettingStopsTheStart) {
  TempDir dir;
  std::string data = dir.path() + "/data";
  ASSERT_TRUE(InitDataDir(data, {"localhost"}));
  ServerOptions opts;
  opts.dataDir = data;
  opts.listen = "127.0.0.1:0";
  opts.store.store = "mysql://db.example.org/vorn";
  auto server = Server::Start(opts);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().msg.find("store setting"), std::string::npos) << server.error().msg;
}

TEST(ServerBackend, AGivenBackendIsServed) {
  TempDir dir;
  std::string data = dir.path() + "/data";
  ASSERT_TRUE(InitDataDir(data, {"localhost"}));
  std::string elsewhere = dir.path() + "/elsewhere.db";
  ServerOptions opts;
  opts.dataDir = data;
  opts.listen = "127.0.0.1:0";
  opts.workers = 1;
  opts.backend = std::make_shared<SqliteBackend>(elsewhere);
  auto server = Server::Start(opts);
  ASSERT_TRUE(server) << server.error().msg;
  EXPECT_EQ((*server)->StoreBackend().Describe(), "sqlite " + elsewhere);
  EXPECT_TRUE(std::filesystem::exists(elsewhere));  // the workers' stores were opened there
  (*server)->Stop();
}

}  // namespace
}  // namespace vornsrv
