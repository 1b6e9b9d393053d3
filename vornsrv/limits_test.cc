// What bounds a connection: the frame size before sign-in, connections per
// client address, silence after sign-in, and a client that stops reading.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "vornsrv/codes.h"
#include "vornsrv/sqlite/backend.h"
#include "vornsrv/testing/backends.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;
using std::chrono::milliseconds;

// A packet whose frame holds payload bytes in all.
proto::Packet PingOfSize(size_t payload) {
  proto::Packet p;
  p.set_id(1);
  p.set_funchash(tovel::FuncHashOfName("Ping"));
  p.set_data("x");
  size_t base = p.ByteSizeLong();
  p.set_data(std::string(payload - base - 2, 'x'));  // the data's length takes one byte more
  while (p.ByteSizeLong() < payload) p.mutable_data()->push_back('x');
  EXPECT_EQ(p.ByteSizeLong(), payload);
  return p;
}

class Limits : public OnEveryBackend {};

TEST_P(Limits, FramesBeforeSigninAreSmall) {
  TestServer srv{Options()};
  Identity id = srv.Enrol("frames@example.org");
  {
    auto c = srv.Connect();
    c->SendPacket(PingOfSize(64 * 1024));  // the largest frame taken: served (and refused as a bad Ping)
    auto r = c->Receive();
    ASSERT_TRUE(r);
    proto::Pong pong;
    ASSERT_TRUE(pong.ParseFromString(r->data()));
    EXPECT_EQ(pong.h().code(), kRefuseBadRequest);
    c->SendPacket(PingOfSize(64 * 1024 + 1));
    EXPECT_FALSE(c->Receive()) << "one byte more closes the connection";
  }
  // Signed in, large frames are taken.
  auto c = srv.Connect();
  ASSERT_EQ(c->Signin(id, Now()), kOk);
  c->SendPacket(PingOfSize(1 << 20));
  EXPECT_TRUE(c->Receive());
}

TEST_P(Limits, ConnectionsPerAddress) {
  ServerOptions opts;
  opts.maxPerAddress = 2;
  TestServer srv(Options(opts));
  auto a = srv.Connect();
  auto b = srv.Connect();
  ASSERT_EQ(a->Call<proto::Pong>(proto::Ping()), kOk);
  ASSERT_EQ(b->Call<proto::Pong>(proto::Ping()), kOk);
  ::setenv("SSL_CERT_FILE", srv.ca().c_str(), 1);
  EXPECT_FALSE(tovel::TlsDial("127.0.0.1:" + std::to_string(srv.port()), ""));
  b.reset();
  std::this_thread::sleep_for(milliseconds(500));  // the server reaps the closed one
  auto c = srv.Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Call<proto::Pong>(proto::Ping()), kOk);
}

TEST_P(Limits, SilentSignedInConnectionsAreClosed) {
  ServerOptions opts;
  opts.idleTimeout = milliseconds(600);
  TestServer srv(Options(opts));
  Identity id = srv.Enrol("idle@example.org");
  auto silent = srv.Connect();
  auto pinging = srv.Connect();
  ASSERT_EQ(silent->Signin(id, Now()), kOk);
  ASSERT_EQ(pinging->Signin(id, Now() + 1), kOk);
  for (int i = 0; i < 8; ++i) {  // 1.6 s: pings keep a connection
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_EQ(pinging->Call<proto::Pong>(proto::Ping()), kOk) << i;
  }
  EXPECT_FALSE(silent->Receive()) << "closed by the server";
  EXPECT_EQ(pinging->Call<proto::Pong>(proto::Ping()), kOk);
}

TEST_P(Limits, ClientThatStopsReadingIsCutOff) {
  ServerOptions opts;
  opts.writeTimeout = milliseconds(300);
  TestServer srv(Options(opts));
  auto c = srv.SignedIn("slow@example.org");
  proto::NewNode n;
  n.set_path("/f");
  n.set_mode(0x81a4);
  proto::NewNodeRes nr;
  ASSERT_EQ(c->Call(n, nr), kOk);
  constexpr int kBlocks = 1000;
  proto::Write w;
  w.set_inode(nr.inode());
  for (int i = 0; i < kBlocks; ++i) {
    auto* b = w.add_blocks();
    b->set_offset(i);
    b->set_data(std::string(4112, 'r'));
  }
  ASSERT_EQ(c->Call<proto::WriteRes>(w), kOk);
  // 80 MiB of answers asked for, none read for a while.
  constexpr int kReads = 20;
  proto::Read rd;
  rd.set_inode(nr.inode());
  rd.set_count(kBlocks);
  for (int i = 0; i < kReads; ++i) c->Send(rd);
  std::this_thread::sleep_for(milliseconds(1500));
  int got = 0;
  while (c->Receive()) ++got;
  EXPECT_LT(got, kReads);
}

// The embedded engine's writer lock, held by the test.
class SqliteLimits : public OnEveryBackend {};

TEST_P(SqliteLimits, UnknownEnrolmentCodeIsRefusedWithoutTheWriterLock) {
  auto shared = std::make_shared<std::shared_ptr<SqliteShared>>();
  ServerOptions opts;
  opts.openStore = [shared](Backend& b) {
    *shared = dynamic_cast<SqliteBackend&>(b).Shared();
    return b.Open();
  };
  TestServer srv(Options(opts));
  std::string code = srv.AddUser("guess@example.org");
  std::string wrong = code;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  auto key = tovel::crypt::NewSigningKey();
  ASSERT_TRUE(key);
  auto c = srv.Connect();
  std::unique_lock writers((*shared)->writeMutex);  // a long change of someone else
  auto answer = std::async(std::launch::async,
                           [&] { return c->Call<proto::SignupRes>(MakeSignup(*key, wrong, Now())); });
  bool prompt = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  writers.unlock();
  EXPECT_TRUE(prompt) << "the refusal waited for the writer lock";
  EXPECT_EQ(answer.get(), kRefuseBadCode);
  EXPECT_EQ(c->Call<proto::SignupRes>(MakeSignup(*key, code, Now())), kOk);
}

VORN_ON_EVERY_BACKEND(Limits);
VORN_ON_SQLITE(SqliteLimits);

}  // namespace
}  // namespace vornsrv
