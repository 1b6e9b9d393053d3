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
#include "vornsrv/testing/server_process.h"
#include "vornsrv/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;
namespace crypt = tovel::crypt;

std::string Data(int t, uint64_t file, uint64_t block) {
  std::string s(4112, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(t * 7 + file * 13 + block * 3 + i);
  return s;
}

struct Answered {
  std::mutex mu;
  std::map<std::string, uint64_t> files;                              // path -> inode
  std::map<std::pair<uint64_t, uint64_t>, std::string> blocks;        // (inode, index) -> data
};

// Makes files and writes blocks (four requests in flight) until the connection dies.
void Load(Client& c, int t, Answered& out) {
  for (uint64_t f = 0;; ++f) {
    std::string path = "/t" + std::to_string(t) + "-" + std::to_string(f);
    proto::NewNode n;
    n.set_path(path);
    n.set_mode(0x81a4);
    proto::NewNodeRes nr;
    if (c.Call(n, nr) != kOk) return;
    {
      std::lock_guard lock(out.mu);
      out.files[path] = nr.inode();
    }
    std::map<uint64_t, uint64_t> sent;  // request id -> first block
    for (uint64_t r = 0; r < 4; ++r) {
      proto::Write w;
      w.set_inode(nr.inode());
      for (uint64_t k = 0; k < 4; ++k) {
        auto* b = w.add_blocks();
        b->set_offset(r * 4 + k);
        b->set_data(Data(t, f, r * 4 + k));
      }
      sent[c.Send(w)] = r * 4;
    }
    for (int r = 0; r < 4; ++r) {
      auto p = c.Receive();
      proto::WriteRes res;
      if (!p || !res.ParseFromString(p->data()) || res.h().code() != kOk) return;
      std::lock_guard lock(out.mu);
      for (uint64_t k = 0; k < 4; ++k)
        out.blocks[{nr.inode(), sent[p->id()] + k}] = Data(t, f, sent[p->id()] + k);
    }
  }
}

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
    for (int t = 0; t < 4; ++t) load.emplace_back([&, t] { Load(*clients[t], t, answered); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(WIFSIGNALED(server.Kill(SIGKILL)));
    for (auto& th : load) th.join();
  }
  ASSERT_FALSE(answered.blocks.empty());

  ServerProcess again(VORNSRV_BINARY, dir, portFile);
  ASSERT_NE(again.port(), 0);
  auto c = Client::Dial(again.port(), dir + "/ca.pem");
  ASSERT_EQ(c->Signin(id, now + 10), kOk);
  for (const auto& [path, inode] : answered.files) {
    proto::GetStat g;
    g.set_path(path);
    proto::GetStatRes s;
    ASSERT_EQ(c->Call(g, s), kOk) << path;
    EXPECT_EQ(s.stat().inode(), inode);
  }
  size_t checked = 0;
  for (const auto& [path, inode] : answered.files) {
    proto::Read rd;
    rd.set_inode(inode);
    rd.set_count(16);
    proto::ReadRes rr;
    ASSERT_EQ(c->Call(rd, rr), kOk);
    std::map<uint64_t, std::string> got;
    for (const auto& b : rr.blocks()) got[b.offset()] = b.data();
    for (auto it = answered.blocks.lower_bound({inode, 0}); it != answered.blocks.end() && it->first.first == inode;
         ++it, ++checked)
      EXPECT_EQ(got[it->first.second], it->second) << path << " block " << it->first.second;
  }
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
