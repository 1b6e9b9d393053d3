// kill -9 of a real vornsrv process under load: after a restart, every change
// that was answered is there, and no segment file keeps bytes past its index.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "vornsrv/admin.h"
#include "tovellib/sqlite.h"
#include "vornsrv/codes.h"
#include "vornsrv/sqlite/store.h"
#include "vornsrv/testing/load.h"
#include "vornsrv/testing/server_process.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;
namespace crypt = tovel::crypt;

TEST(Crash, KillNineUnderLoadKeepsEveryAnsweredChange) {
  TempDir tmp;
  std::string dir = tmp.path() + "/data", portFile = tmp.path() + "/port";
  ASSERT_TRUE(InitDataDir(dir, {"localhost", "127.0.0.1"}));
  auto code = AddAccount(dir, {"crash@example.org", "Crash", "default", 0, Format::V1}, Now());
  ASSERT_TRUE(code);
  auto key = crypt::NewSigningKey();
  ASSERT_TRUE(key);
  Identity id{std::move(*key), 0, 0};
  Answered answered;
  int64_t now = Now();
  {
    ServerProcess server(VORNSRV_BINARY, dir, portFile);
    ASSERT_NE(server.port(), 0);
    proto::SignupRes up;
    ASSERT_EQ(Client::Dial(server.port(), dir + "/ca.pem")->Call(MakeSignup(id.key, *code, now), up), kOk);
    id.keyId = up.keyid();
    std::vector<std::unique_ptr<Client>> clients;
    for (int t = 0; t < 4; ++t) {
      clients.push_back(Client::Dial(server.port(), dir + "/ca.pem"));
      ASSERT_EQ(clients.back()->Signin(id, now + t), kOk);
    }
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t) load.emplace_back([&, t] { WriteUntilCut(*clients[t], t, answered); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(WIFSIGNALED(server.Kill(SIGKILL)));
    for (auto& th : load) th.join();
  }
  ASSERT_FALSE(answered.blocks.empty());

  ServerProcess again(VORNSRV_BINARY, dir, portFile);
  ASSERT_NE(again.port(), 0);
  auto c = Client::Dial(again.port(), dir + "/ca.pem");
  ASSERT_EQ(c->Signin(id, now + 10), kOk);
  size_t checked = ExpectAnswered(*c, answered);
  EXPECT_EQ(checked, answered.blocks.size());
  // Where the kill came between appending blocks and committing their
  // index, the restart cut the segment file back to what the index holds.
  {
    auto db = tovel::sqlite::Db::Open(dir + "/vornsrv.db");
    ASSERT_TRUE(db);
    auto q = (*db)->Prepare("SELECT COALESCE(SUM(size), 0) FROM block_segments");
    ASSERT_TRUE(q && *q->Step());
    uint64_t onDisk = 0;
    for (const auto& e : std::filesystem::directory_iterator(SegmentDirPath(dir + "/vornsrv.db")))
      onDisk += e.file_size();
    EXPECT_EQ(onDisk, static_cast<uint64_t>(q->Int(0)));
  }
  for (const auto& [path, inode] : answered.files) {
    proto::Flush fl;
    fl.set_inode(inode);
    EXPECT_EQ(c->Call<proto::FlushRes>(fl), kOk) << path;
  }
  EXPECT_EQ(again.Kill(SIGTERM), 0);  // and a clean stop exits 0
}

}  // namespace
}  // namespace vornsrv
