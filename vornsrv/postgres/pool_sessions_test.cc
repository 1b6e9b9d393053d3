// Many signed-in sessions on one frontend against a PostgreSQL server that
// takes far fewer connections: the frontend's pool bounds what it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "vornsrv/open_backend.h"
#include "vornsrv/postgres/pg.h"
#include "vornsrv/testing/backends.h"
#include "vornsrv/testing/load.h"
#include "vornsrv/testing/testkit.h"
#include "vornsrv/testing/throwaway_postgres.h"

namespace vornsrv {
namespace {

using namespace std::chrono_literals;
using testing::BackendPlace;
using testing::Client;

class PoolSessions : public ::testing::TestWithParam<std::string> {};

TEST_P(PoolSessions, ThreeHundredSessionsWorkWhereTheServerTakesFifty) {
  if (const char* pg = std::getenv("VORN_TEST_POSTGRES"); !pg || !*pg)
    GTEST_SKIP() << "VORN_TEST_POSTGRES is not set (scripts/test starts a PostgreSQL server and sets it)";
  if (GetParam() == "postgres+rados" && !std::getenv("VORN_TEST_RADOS_POOL"))
    GTEST_SKIP() << "VORN_TEST_RADOS_POOL is not set (scripts/test starts a Ceph cluster)";
  constexpr int kServerLimit = 50, kAccounts = 30, kPerAccount = 10, kSessions = kAccounts * kPerAccount;
  testing::ThrowawayPostgres pg(kServerLimit);
  ASSERT_EQ(pg.missing(), "");
  BackendPlace place(GetParam(), pg.uri());
  if (!place.missing().empty()) GTEST_SKIP() << place.missing();
  ServerOptions o = testing::OptionsFor(place);
  // Every client comes from 127.0.0.1, and ten sessions share an account.
  o.maxSigningIn = o.maxSigningInPerAddress = kSessions + 10;
  testing::TestServer server(o);

  std::vector<testing::Identity> ids;
  for (int a = 0; a < kAccounts; ++a) ids.push_back(server.Enrol("pool" + std::to_string(a) + "@example.org"));

  // What the frontend holds on the server, seen by a watcher of its own.
  auto watch = postgres::Conn::Open(pg.uri(), "");
  ASSERT_TRUE(watch) << watch.error().message;
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{0};
  std::thread watcher([&] {
    while (!done) {
      auto r = (*watch)->Exec(
          "SELECT COUNT(*) FROM pg_stat_activity WHERE backend_type='client backend' AND pid<>pg_backend_pid()");
      if (r) peak = std::max<int64_t>(peak, r->Int(0, 0));
      std::this_thread::sleep_for(20ms);
    }
  });

  // Every session signs in, and all stay signed in while each makes a
  // file, writes a block to it and reads it back.
  std::atomic<int> signedIn{0}, signinFailed{0}, worked{0}, finished{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> ts;
  for (int a = 0; a < kAccounts; ++a) {
    ts.emplace_back([&, a] {
      std::vector<std::unique_ptr<Client>> cs;
      const int64_t t0 = testing::Now();
      for (int k = 0; k < kPerAccount; ++k) {
        cs.push_back(server.Connect());
        // A signed time of its own for each session: a reused one is a replay.
        if (cs.back()->Signin(ids[a], t0 - k) == kOk) ++signedIn;
        else ++signinFailed;
      }
      while (signedIn + signinFailed < kSessions) std::this_thread::sleep_for(10ms);
      for (int k = 0; k < kPerAccount; ++k) {
        Client& c = *cs[k];
        proto::NewNode n;
        n.set_path("/s" + std::to_string(k));
        n.set_mode(0x81a4);
        proto::NewNodeRes nr;
        if (c.Call(n, nr) != kOk) continue;
        proto::Write w;
        w.set_inode(nr.inode());
        auto* b = w.add_blocks();
        b->set_offset(0);
        b->set_data(testing::LoadBlock(a, k, 0));
        if (c.Call<proto::WriteRes>(w) != kOk) continue;
        proto::Read rd;
        rd.set_inode(nr.inode());
        rd.set_count(1);
        proto::ReadRes rr;
        if (c.Call(rd, rr) != kOk || rr.blocks_size() != 1 || rr.blocks(0).data() != testing::LoadBlock(a, k, 0))
          continue;
        ++worked;
      }
      // Signed in until every session is done and the second frontend has
      // been tried.
      ++finished;
      while (!release) std::this_thread::sleep_for(10ms);
    });
  }
  while (finished < kAccounts) std::this_thread::sleep_for(10ms);
  done = true;
  watcher.join();
  // With all of them signed in, the server still has room for another
  // frontend: it starts and serves.
  {
    auto other = OpenBackend("", place.settings());
    EXPECT_TRUE(other) << other.error().msg;
    if (other) {
      auto st = (*other)->Open();
      EXPECT_TRUE(st && (*st)->FindAccount("pool0@example.org"));
    }
  }
  release = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(signedIn, kSessions);
  EXPECT_EQ(worked, kSessions);
  EXPECT_GT(peak, 0);
  EXPECT_LE(peak, static_cast<int64_t>(kDefaultDbConnections));
  RecordProperty("peak_connections", static_cast<int>(peak));
  std::printf("%d signed-in sessions; the frontend held at most %lld PostgreSQL connections (server limit %d)\n",
              kSessions, static_cast<long long>(peak.load()), kServerLimit);
}

INSTANTIATE_TEST_SUITE_P(Backends, PoolSessions, ::testing::ValuesIn(testing::ScaleOutBackends()),
                         testing::BackendTestName);

}  // namespace
}  // namespace vornsrv
