// Several vornsrv processes on one scale-out backend, and the faults they must
// ride out: a frontend killed with SIGKILL in the middle of writes loses
// nothing it answered, and a backend that cannot be reached gets requests
// refused as unavailable while the frontend keeps running and serves again
// once it is back, with nothing of a refused write visible.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "vornsrv/admin.h"
#include "vornsrv/codes.h"
#include "vornsrv/testing/backends.h"
#include "vornsrv/testing/child_process.h"
#include "vornsrv/testing/load.h"
#include "vornsrv/testing/server_process.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace crypt = tovel::crypt;

constexpr uint32_t kFileMode = 0x81a4;

// A data directory whose vornsrv.conf names the test's place on a scale-out
// backend, with one account made and one key enrolled (by the first frontend
// started).
class Frontends : public OnEveryBackend {
 protected:
  void Prepare() override {
    auto init = InitDataDir(dir, {"localhost", "127.0.0.1"}, place().settings());
    ASSERT_TRUE(init) << init.error().msg;
  }

  // Makes the account where the settings say.
  void MakeAccount(const StoreSettings& settings) {
    auto made = AddAccount(dir, {"fe@example.org", "Fe", "default", 0, Format::V1}, Now(), settings);
    ASSERT_TRUE(made) << made.error().msg;
    code = *made;
  }
  // Enrols the key through a frontend.
  void Enrol(uint16_t port) {
    proto::SignupRes up;
    ASSERT_EQ(Client::Dial(port, ca())->Call(MakeSignup(id.key, code, now), up), kOk);
    id.keyId = up.keyid();
    id.accId = up.accid();
  }
  std::unique_ptr<Client> SignedIn(uint16_t port) {
    auto c = Client::Dial(port, ca());
    if (c) {
      EXPECT_EQ(c->Signin(id, now + signins++), kOk);
    }
    return c;
  }
  std::string ca() const { return dir + "/ca.pem"; }
  std::string PortFile(const std::string& name) const { return tmp.path() + "/" + name + ".port"; }

  static Identity NewIdentity() {
    auto key = crypt::NewSigningKey();
    EXPECT_TRUE(key);
    return Identity{std::move(*key), 0, 0};
  }

  TempDir tmp;
  std::string dir = tmp.path() + "/data";
  std::string code;
  Identity id = NewIdentity();
  int64_t now = Now();
  int signins = 0;
};

proto::Write WriteOf(uint64_t inode, uint64_t index, char fill) {
  proto::Write w;
  w.set_inode(inode);
  auto* b = w.add_blocks();
  b->set_offset(index);
  b->set_data(std::string(4112, fill));
  return w;
}

// The stored blocks of a file: index -> data.
std::map<uint64_t, std::string> Blocks(Client& c, uint64_t inode) {
  proto::Read rd;
  rd.set_inode(inode);
  rd.set_count(64);
  proto::ReadRes rr;
  EXPECT_EQ(c.Call(rd, rr), kOk);
  std::map<uint64_t, std::string> out;
  for (const auto& b : rr.blocks()) out[b.offset()] = b.data();
  return out;
}

TEST_P(Frontends, KillNineOfOneKeepsEveryAnsweredWriteForTheOther) {
  MakeAccount(place().settings());
  ServerProcess a(VORNSRV_BINARY, dir, PortFile("a"), place().ServeArgs());
  ServerProcess b(VORNSRV_BINARY, dir, PortFile("b"), place().ServeArgs());
  ASSERT_NE(a.port(), 0);
  ASSERT_NE(b.port(), 0);
  Enrol(a.port());

  Answered answered;
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int t = 0; t < 4; ++t) {
      clients.push_back(SignedIn(a.port()));
      ASSERT_TRUE(clients.back());
    }
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t) load.emplace_back([&, t] { WriteUntilCut(*clients[t], t, answered); });
    // The kill comes once writes are well under way, with more in flight.
    auto deadline = std::chrono::steady_clock::now() + seconds(30);
    for (;;) {
      {
        std::lock_guard lock(answered.mu);
        if (answered.blocks.size() >= 256 || std::chrono::steady_clock::now() > deadline) break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(WIFSIGNALED(a.Kill(SIGKILL)));
    for (auto& th : load) th.join();
  }
  ASSERT_GE(answered.blocks.size(), 256u) << "the writers did not get under way";

  auto c = SignedIn(b.port());
  ASSERT_TRUE(c);
  EXPECT_EQ(ExpectAnswered(*c, answered), answered.blocks.size());

  // The other frontend takes new writes to a file the killed one wrote.
  const auto& [path, inode] = *answered.files.begin();
  ASSERT_EQ(c->Call<proto::WriteRes>(WriteOf(inode, 0, 'n')), kOk) << path;
  ASSERT_EQ(c->Call<proto::WriteRes>(WriteOf(inode, 20, 'm')), kOk) << path;
  auto got = Blocks(*c, inode);
  EXPECT_EQ(got[0], std::string(4112, 'n'));
  EXPECT_EQ(got[20], std::string(4112, 'm'));
  EXPECT_TRUE(b.Running());
}

// The loopback relay between a frontend and PostgreSQL: killed, the port is
// closed (new connections refused, open ones reset); started again on the
// same port, the backend is back.
class Relay {
 public:
  Relay(const std::string& dir, uint16_t target, uint16_t listen = 0)
      : child_("python3",
               {"python3", VORN_RELAY_SCRIPT, "serve", "--target", "127.0.0.1:" + std::to_string(target), "--listen",
                "127.0.0.1:" + std::to_string(listen), "--port-file", dir + "/relay.port"},
               dir + "/relay.port") {}
  uint16_t port() const { return child_.port(); }
  void Cut() { child_.Kill(SIGKILL); }
  // Frozen, the relay forwards nothing while its sockets stay open (the
  // kernel still takes the bytes sent): a database that stopped answering.
  void Stall() { ::kill(child_.pid(), SIGSTOP); }
  void Resume() { ::kill(child_.pid(), SIGCONT); }

 private:
  ChildProcess child_;
};

uint16_t PortOf(const std::string& uri) {
  size_t at = uri.find('@'), colon = uri.find(':', at == std::string::npos ? uri.find("://") + 3 : at);
  return colon == std::string::npos ? 5432 : static_cast<uint16_t>(std::atoi(uri.c_str() + colon + 1));
}

TEST_P(Frontends, UnreachableDatabaseIsRefusedAsUnavailableAndServedAgainWhenBack) {
  if (place().settings().store.find("@127.0.0.1:") == std::string::npos)
    GTEST_SKIP() << "the PostgreSQL server is not on 127.0.0.1 with a port";
  auto relay = std::make_unique<Relay>(tmp.path(), PortOf(place().settings().store));
  const uint16_t relayPort = relay->port();
  ASSERT_NE(relayPort, 0);
  StoreSettings settings = place().settings();
  settings.store = WithHostPort(settings.store, "127.0.0.1:" + std::to_string(relayPort));
  MakeAccount(settings);
  ServerProcess fe(VORNSRV_BINARY, dir, PortFile("fe"), ServeArgs(settings));
  ASSERT_NE(fe.port(), 0);
  Enrol(fe.port());
  auto c = SignedIn(fe.port());
  ASSERT_TRUE(c);
  uint64_t ino = c->NewNode("/f", kFileMode);
  ASSERT_EQ(c->Call<proto::WriteRes>(WriteOf(ino, 0, 'a')), kOk);

  relay->Cut();
  // Requests are answered, refused as unavailable, within the backend's
  // time-outs; a new connection cannot sign in but is answered too.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->Call<proto::WriteRes>(WriteOf(ino, 1, 'b')), refusal::kUnavailable);
  proto::GetStat g;
  g.set_path("/f");
  EXPECT_EQ(c->Call<proto::GetStatRes>(g), refusal::kUnavailable);
  EXPECT_EQ(c->Call<proto::NewNodeRes>([] {
    proto::NewNode n;
    n.set_path("/g");
    n.set_mode(kFileMode);
    return n;
  }()), refusal::kUnavailable);
  auto other = Client::Dial(fe.port(), ca());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Signin(id, now + 100), refusal::kUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(60));
  EXPECT_TRUE(fe.Running());

  relay = std::make_unique<Relay>(tmp.path(), PortOf(place().settings().store), relayPort);
  ASSERT_EQ(relay->port(), relayPort);
  // The same connection and a new one are served again; the refused write and
  // node left nothing behind.
  ASSERT_EQ(c->Call<proto::WriteRes>(WriteOf(ino, 2, 'c')), kOk);
  auto fresh = SignedIn(fe.port());
  ASSERT_TRUE(fresh);
  auto got = Blocks(*fresh, ino);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string(4112, 'a'));
  EXPECT_EQ(got.count(1), 0u);
  EXPECT_EQ(got[2], std::string(4112, 'c'));
  proto::GetStat gone;
  gone.set_path("/g");
  EXPECT_EQ(fresh->Call<proto::GetStatRes>(gone), kENOENT);
  EXPECT_TRUE(fe.Running());
}

// The environment variable name=value for the life of the object (children
// started meanwhile inherit it), and its former state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The frontend's wait for a database answer, short here (VORNSRV_DB_WAIT_MS
// in its environment) so that the test does not take the default 35 s.
constexpr milliseconds kDbWait(2000);

TEST_P(Frontends, DatabaseThatStopsAnsweringIsRefusedAsUnavailableInTime) {
  if (place().settings().store.find("@127.0.0.1:") == std::string::npos)
    GTEST_SKIP() << "the PostgreSQL server is not on 127.0.0.1 with a port";
  ScopedEnv wait("VORNSRV_DB_WAIT_MS", std::to_string(kDbWait.count()));
  Relay relay(tmp.path(), PortOf(place().settings().store));
  ASSERT_NE(relay.port(), 0);
  StoreSettings settings = place().settings();
  settings.store = WithHostPort(settings.store, "127.0.0.1:" + std::to_string(relay.port()));
  MakeAccount(settings);
  ServerProcess fe(VORNSRV_BINARY, dir, PortFile("fe"), ServeArgs(settings));
  ASSERT_NE(fe.port(), 0);
  Enrol(fe.port());
  auto c = SignedIn(fe.port());
  ASSERT_TRUE(c);
  uint64_t ino = c->NewNode("/f", kFileMode);
  ASSERT_EQ(c->Call<proto::WriteRes>(WriteOf(ino, 0, 'a')), kOk);

  relay.Stall();
  // The write waits for one unanswered statement; the read after it for a
  // connect that the frozen relay never completes. Each ends at the wait.
  const auto margin = seconds(4);
  auto start = std::chrono::steady_clock::now();
  auto write = std::async(std::launch::async, [&] { return c->Call<proto::WriteRes>(WriteOf(ino, 1, 'b')); });
  const bool writeInTime = write.wait_for(kDbWait + margin) == std::future_status::ready;
  // One request at a time on a connection: the read only once the write is
  // answered.
  std::future<int32_t> stat;
  bool statInTime = false;
  if (writeInTime) {
    stat = std::async(std::launch::async, [&] {
      proto::GetStat g;
      g.set_path("/f");
      return c->Call<proto::GetStatRes>(g);
    });
    statInTime = stat.wait_for(kDbWait + margin) == std::future_status::ready;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(fe.Running());
  relay.Resume();
  ASSERT_TRUE(writeInTime) << "no answer to a write while the database did not answer";
  EXPECT_EQ(write.get(), refusal::kUnavailable);
  ASSERT_TRUE(statInTime) << "no answer to a read while the database did not answer";
  EXPECT_EQ(stat.get(), refusal::kUnavailable);
  EXPECT_LT(took, 2 * kDbWait + margin);
  EXPECT_TRUE(fe.Running());

  // Served again, on the same connection and a new one; the refused write
  // left nothing.
  ASSERT_EQ(c->Call<proto::WriteRes>(WriteOf(ino, 2, 'c')), kOk);
  auto fresh = SignedIn(fe.port());
  ASSERT_TRUE(fresh);
  auto got = Blocks(*fresh, ino);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string(4112, 'a'));
  EXPECT_EQ(got.count(1), 0u);
  EXPECT_EQ(got[2], std::string(4112, 'c'));
}

INSTANTIATE_TEST_SUITE_P(Backends, Frontends, ::testing::ValuesIn(ScaleOutBackends()), BackendTestName);

}  // namespace
}  // namespace vornsrv
