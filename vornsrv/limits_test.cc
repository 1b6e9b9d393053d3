// What bounds a connection: the frame size before sign-in, the time to sign
// in, connections not signed in yet (per client address and in all), signed-in
// connections per account, silence after sign-in, and a client that stops
// reading.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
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
    EXPECT_EQ(pong.h().code(), refusal::kBadRequest);
    c->SendPacket(PingOfSize(64 * 1024 + 1));
    EXPECT_FALSE(c->Receive()) << "one byte more closes the connection";
  }
  // Signed in, large frames are taken.
  auto c = srv.Connect();
  ASSERT_EQ(c->Signin(id, Now()), kOk);
  c->SendPacket(PingOfSize(1 << 20));
  EXPECT_TRUE(c->Receive());
}

// Whether the server closes the connection within 10 s, neither sending nor
// waiting for anything.
bool ClosedByServer(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  ssize_t n = ::recv(fd, &b, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_P(Limits, ConnectionsSigningInPerAddressAndInAll) {
  ServerOptions opts;
  opts.maxSigningInPerAddress = 2;
  opts.maxSigningIn = 3;
  TestServer srv(Options(opts));
  Identity id = srv.Enrol("many@example.org");
  std::this_thread::sleep_for(milliseconds(500));  // the server reaps the enrolling connection
  auto a = srv.Connect();
  auto b = srv.Connect();
  ASSERT_EQ(a->Call<proto::Pong>(proto::Ping()), kOk);
  ASSERT_EQ(b->Call<proto::Pong>(proto::Ping()), kOk);
  EXPECT_FALSE(Client::TryDial(srv.port(), srv.ca())) << "a third from 127.0.0.1";
  auto c = srv.Connect({.source = "127.0.0.2"});
  ASSERT_TRUE(c) << "another address";
  EXPECT_EQ(c->Call<proto::Pong>(proto::Ping()), kOk);
  EXPECT_FALSE(Client::TryDial(srv.port(), srv.ca(), {.source = "127.0.0.3"})) << "a fourth in all";
  // Signed in, a connection leaves the room it took; signed-in ones are not
  // counted per address.
  ASSERT_EQ(a->Signin(id, Now()), kOk);
  ASSERT_EQ(b->Signin(id, Now() + 1), kOk);
  std::vector<std::unique_ptr<Client>> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(srv.Connect());
    ASSERT_TRUE(more.back());
    ASSERT_EQ(more.back()->Signin(id, Now() + 2 + i), kOk) << i;
  }
  EXPECT_EQ(a->Call<proto::Pong>(proto::Ping()), kOk);
}

TEST_P(Limits, SigninDeadline) {
  ServerOptions opts;
  opts.signinTimeout = milliseconds(500);
  TestServer srv(Options(opts));
  Identity id = srv.Enrol("deadline@example.org");
  auto silent = ConnectTcp(srv.port());  // not even a TLS handshake
  ASSERT_TRUE(silent);
  auto handshaken = srv.Connect();
  auto signedIn = srv.Connect();
  ASSERT_EQ(signedIn->Signin(id, Now()), kOk);
  EXPECT_TRUE(ClosedByServer(silent.get()));
  EXPECT_FALSE(handshaken->Receive()) << "TLS done, never signed in";
  EXPECT_EQ(signedIn->Call<proto::Pong>(proto::Ping()), kOk);
}

TEST_P(Limits, SignedInConnectionsPerAccount) {
  ServerOptions opts;
  opts.maxPerAccount = 2;
  opts.signinTimeout = milliseconds(800);
  TestServer srv(Options(opts));
  Identity ann = srv.Enrol("ann@example.org");
  Identity bob = srv.Enrol("bob@example.org");
  auto a1 = srv.Connect();
  auto a2 = srv.Connect();
  ASSERT_EQ(a1->Signin(ann, Now()), kOk);
  ASSERT_EQ(a2->Signin(ann, Now() + 1), kOk);
  // The third of ann's sign-ins gets no answer, and its connection ends at
  // the sign-in deadline.
  auto a3 = srv.Connect();
  a3->Send(MakeSignin(ann, Now() + 2));
  EXPECT_FALSE(a3->Receive());
  auto b1 = srv.Connect();
  EXPECT_EQ(b1->Signin(bob, Now()), kOk) << "another account";
  EXPECT_EQ(a2->Call<proto::Pong>(proto::Ping()), kOk);
  a1.reset();
  std::this_thread::sleep_for(milliseconds(500));  // the server reaps the closed one
  auto a4 = srv.Connect();
  EXPECT_EQ(a4->Signin(ann, Now() + 3), kOk);
  EXPECT_GT(a4->NewNode("/after", 0x81a4), 0u);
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
  EXPECT_EQ(answer.get(), refusal::kBadCode);
  EXPECT_EQ(c->Call<proto::SignupRes>(MakeSignup(*key, code, Now())), kOk);
}

VORN_ON_EVERY_BACKEND(Limits);
VORN_ON_SQLITE(SqliteLimits);

}  // namespace
}  // namespace vornsrv
