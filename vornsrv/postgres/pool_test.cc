#include "vornsrv/postgres/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vornsrv/postgres/backend.h"
#include "vornsrv/postgres/session.h"
#include "vornsrv/postgres/store.h"
#include "vornsrv/postgres/testing/test_db.h"

namespace vornsrv::postgres {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.missing().empty()) GTEST_SKIP() << db_.missing();
    auto a = db_.Open();
    ASSERT_TRUE(a) << a.error().message;
    admin_ = std::move(*a);
    ASSERT_TRUE(admin_->Script("CREATE TABLE probe(v integer)"));
  }
  // A pool over the test's schema that counts its connects.
  std::shared_ptr<ConnPool> Pool(size_t size, int waitMs) {
    return std::make_shared<ConnPool>(
        [this] {
          ++connects_;
          return db_.Open();
        },
        size, waitMs);
  }
  static int64_t Pid(Conn& c) {
    auto r = c.Exec("SELECT pg_backend_pid()");
    return r ? r->Int(0, 0) : 0;
  }
  // Ends the server side of a connection and waits until it is gone.
  void Terminate(int64_t pid) {
    ASSERT_TRUE(admin_->Run("SELECT pg_terminate_backend($1::integer)", pid));
    for (int i = 0; i < 200; ++i) {
      auto r = admin_->Run("SELECT 1 FROM pg_stat_activity WHERE pid=$1::integer", pid);
      ASSERT_TRUE(r);
      if (r->Empty()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "backend " << pid << " did not end";
  }
  int64_t Rows() {
    auto r = admin_->Exec("SELECT COUNT(*) FROM probe");
    return r ? r->Int(0, 0) : -1;
  }

  testing::TestDb db_;
  std::unique_ptr<Conn> admin_;
  std::atomic<int> connects_{0};
};

TEST_F(PoolTest, BoundedWaitsForAConnectionThenRefusesAsUnavailable) {
  auto pool = Pool(2, 400);
  auto a = pool->Borrow();
  ASSERT_TRUE(a);
  auto b = pool->Borrow();
  ASSERT_TRUE(b);
  EXPECT_NE(Pid(**a), Pid(**b));
  // Statements are prepared per connection: the same one runs on both.
  for (auto* l : {&*a, &*b}) EXPECT_TRUE((*l)->Run("INSERT INTO probe(v) VALUES($1::integer)", 1));
  EXPECT_EQ(pool->Open(), 2u);

  // Full: a third waits, and gets nothing in time.
  auto none = pool->Borrow();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().sqlstate, "53300");
  EXPECT_TRUE(none.error().Unavailable());
  EXPECT_EQ(connects_, 2);

  // One given back while a borrower waits goes to it.
  Conn* given = &**a;
  std::atomic<Conn*> got{nullptr};
  std::thread waiter([&] {
    auto l = pool->Borrow();
    if (l) got = &**l;
  });
  std::this_thread::sleep_for(100ms);
  { auto gone = std::move(*a); }
  waiter.join();
  EXPECT_EQ(got.load(), given);
  EXPECT_EQ(connects_, 2);
  EXPECT_EQ(pool->Open(), 2u);
  EXPECT_EQ(pool->Idle(), 1u);
}

TEST_F(PoolTest, SessionsShareTheBoundAndAreRefusedWhenNoneComesFree) {
  auto pool = Pool(1, 300);
  PgStore one(pool, nullptr), two(pool, nullptr);
  auto acc = one.AddAccount("p@example.org", "P", 0, Format::V1, 1);
  ASSERT_TRUE(acc);
  // Calls of two stores, one after the other, share the one connection.
  EXPECT_TRUE(two.NewNode(*acc, "/a", kTypeFile | 0600, Time{1, 0}));
  EXPECT_TRUE(one.StatPath(*acc, "/a"));
  EXPECT_EQ(connects_, 1);
  EXPECT_EQ(pool->Idle(), 1u);

  // While a call of one holds it, the other's calls, reads and changes
  // alike, are refused as unavailable once the wait is over.
  auto held = one.Sess().Hold();
  ASSERT_TRUE(held);
  auto read = two.StatPath(*acc, "/a");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), refusal::kUnavailable);
  auto change = two.NewNode(*acc, "/b", kTypeFile | 0600, Time{1, 0});
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error(), refusal::kUnavailable);
  // Calls inside the hold run on its connection.
  EXPECT_TRUE(one.NewNode(*acc, "/c", kTypeFile | 0600, Time{1, 0}));
  { auto gone = std::move(*held); }
  EXPECT_TRUE(two.NewNode(*acc, "/b", kTypeFile | 0600, Time{1, 0}));
  EXPECT_EQ(connects_, 1);
  // Outside a call, a pooled session has no connection to run anything on.
  auto unheld = two.Sess().Db().Exec("SELECT 1");
  ASSERT_FALSE(unheld);
  EXPECT_TRUE(unheld.error().Unavailable());
}

TEST_F(PoolTest, BrokenConnectionsAreReplaced) {
  auto pool = Pool(1, 1000);
  int64_t first = 0;
  {
    auto l = pool->Borrow();
    ASSERT_TRUE(l);
    first = Pid(**l);
  }
  // Ended while idle in the pool (a restart, an administrator): noticed at
  // the next borrow, and a new connection takes its place.
  Terminate(first);
  int64_t second = 0;
  {
    auto l = pool->Borrow();
    ASSERT_TRUE(l);
    EXPECT_TRUE((*l)->Up());
    second = Pid(**l);
    EXPECT_NE(second, first);
    EXPECT_EQ(connects_, 2);
    // Ended while lent: the change fails (it is not sent again), and the
    // connection is dropped when it comes back.
    Terminate(second);
    auto r = (*l)->Run("INSERT INTO probe(v) VALUES($1::integer)", 2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().lost);
  }
  EXPECT_EQ(pool->Open(), 0u);
  auto l = pool->Borrow();
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)->Run("INSERT INTO probe(v) VALUES($1::integer)", 3));
  EXPECT_EQ(connects_, 3);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(PoolTest, ConnectionGivenBackInsideATransactionIsDroppedAndItsChangeRolledBack) {
  auto pool = Pool(1, 1000);
  int64_t pid = 0;
  {
    auto l = pool->Borrow();
    ASSERT_TRUE(l);
    pid = Pid(**l);
    ASSERT_TRUE((*l)->Exec("BEGIN"));
    ASSERT_TRUE((*l)->Run("INSERT INTO probe(v) VALUES($1::integer)", 4));
  }
  EXPECT_EQ(pool->Open(), 0u);
  auto l = pool->Borrow();
  ASSERT_TRUE(l);
  EXPECT_NE(Pid(**l), pid);
  EXPECT_FALSE((*l)->InTransaction());
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(connects_, 2);
}

TEST_F(PoolTest, ConnectFailureFreesTheSlot) {
  std::atomic<bool> fail{true};
  auto pool = std::make_shared<ConnPool>(
      [&]() -> DbOut<std::unique_ptr<Conn>> {
        if (fail) return std::unexpected(DbError{"", "refused", true});
        return db_.Open();
      },
      1, 200);
  for (int i = 0; i < 3; ++i) {
    auto l = pool->Borrow();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message, "refused");
  }
  EXPECT_EQ(pool->Open(), 0u);
  fail = false;
  EXPECT_TRUE(pool->Borrow());
}

TEST_F(PoolTest, BackendBoundsItsStoresByTheSetting) {
  // The wait for a free connection is the database wait.
  ::setenv("VORNSRV_DB_WAIT_MS", "300", 1);
  StoreSettings settings;
  settings.store = db_.uri();
  settings.dbConnections = "2";
  auto backend = OpenPostgresBackend(settings);
  ::unsetenv("VORNSRV_DB_WAIT_MS");
  ASSERT_TRUE(backend) << backend.error().msg;
  std::vector<std::unique_ptr<Store>> stores;
  std::vector<Session::Held> held;
  for (int i = 0; i < 3; ++i) {
    auto st = (*backend)->Open();
    ASSERT_TRUE(st) << st.error().msg;
    auto* pg = dynamic_cast<PgStore*>(st->get());
    ASSERT_NE(pg, nullptr);
    auto h = pg->Sess().Hold();
    stores.push_back(std::move(*st));
    if (i < 2) {
      ASSERT_TRUE(h);
      held.push_back(std::move(*h));
    } else {
      ASSERT_FALSE(h) << "a third connection beside two held";
      EXPECT_EQ(h.error(), refusal::kUnavailable);
    }
  }
  settings.dbConnections = "0";
  EXPECT_FALSE(OpenPostgresBackend(settings));
}

}  // namespace
}  // namespace vornsrv::postgres
