// One frontend behind HAProxy (TCP mode, PROXY protocol v2) on loopback:
// more clients than one address used to be allowed sign in and work at once,
// and the server counts each client by its own address, not the balancer's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tovellib/testing/stderr_capture.h"
#include "vornsrv/codes.h"
#include "vornsrv/testing/haproxy.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;

TEST(Balancer, ClientsThroughHaproxyCountAsThemselves) {
  if (::access(kHaproxyProgram, X_OK) != 0)
    GTEST_SKIP() << kHaproxyProgram << " is missing (scripts/install-deps installs haproxy)";
  constexpr char kBalancer[] = "127.0.0.9";  // the address HAProxy dials the server from
  ServerOptions opts;
  opts.trustedProxies = *AddressRanges::Parse(kBalancer);
  opts.maxSigningInPerAddress = 3;
  TestServer srv(opts);
  constexpr int kAccounts = 8, kClients = 80;
  std::vector<Identity> ids;
  for (int a = 0; a < kAccounts; ++a) ids.push_back(srv.Enrol("lb" + std::to_string(a) + "@example.org"));

  TempDir tmp;
  tovel::testing::StderrCapture captured;
  Haproxy lb(tmp.path(), srv.port(), kBalancer);
  ASSERT_NE(lb.port(), 0) << "HAProxy did not start with:\n" << lb.config();
  auto through = [&](const std::string& source) {
    return Client::TryDial(lb.port(), srv.ca(), {.source = source});
  };

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = through("127.0.1." + std::to_string(1 + i % 40));
    ASSERT_TRUE(c) << i << ": " << c.error().msg;
    ASSERT_EQ((*c)->Signin(ids[i % kAccounts], Now() + i / kAccounts), kOk) << i;
    clients.push_back(std::move(*c));
  }
  // All of them at once, each on a thread of its own.
  std::vector<std::thread> work;
  for (int i = 0; i < kClients; ++i) {
    work.emplace_back([&, i] {
      Client& c = *clients[i];
      uint64_t ino = c.NewNode("/c" + std::to_string(i), 0x81a4);
      EXPECT_EQ(c.Stat(ino).mode(), 0x81a4u) << i;
      EXPECT_EQ(c.Call<proto::Pong>(proto::Ping()), kOk) << i;
    });
  }
  for (auto& t : work) t.join();

  // Connections not signed in yet are limited per client: a fourth from one
  // client is refused while another client still gets in.
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 3; ++i) {
    auto c = through("127.0.2.1");
    ASSERT_TRUE(c) << c.error().msg;
    ASSERT_EQ((*c)->Call<proto::Pong>(proto::Ping()), kOk);
    waiting.push_back(std::move(*c));
  }
  EXPECT_FALSE(through("127.0.2.1")) << "a fourth from 127.0.2.1";
  auto other = through("127.0.2.2");
  ASSERT_TRUE(other) << other.error().msg;
  EXPECT_EQ((*other)->Signin(ids[0], Now() + 100), kOk);
  EXPECT_EQ(clients.back()->Call<proto::Pong>(proto::Ping()), kOk);

  // HAProxy's health checks send LOCAL headers: none was refused.
  std::string log = captured.Take();
  EXPECT_EQ(log.find("no valid PROXY header"), std::string::npos) << log;
}

}  // namespace
}  // namespace vornsrv
