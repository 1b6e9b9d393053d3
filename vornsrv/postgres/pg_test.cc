#include "vornsrv/postgres/pg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "vornsrv/postgres/schema.h"
#include "vornsrv/postgres/testing/test_db.h"

namespace vornsrv::postgres {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.missing().empty()) GTEST_SKIP() << db_.missing();
    auto c = db_.Open();
    ASSERT_TRUE(c) << c.error().message;
    c_ = std::move(*c);
    ASSERT_TRUE(c_->Script("CREATE TABLE t(k bigint PRIMARY KEY, b bytea, s text)"));
  }

  int64_t CountRows() {
    auto r = c_->Exec("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(r);
    return r ? r->Int(0, 0) : -1;
  }

  // The server process id of a connection, to end it from another one.
  static int64_t Pid(Conn& c) {
    auto r = c.Exec("SELECT pg_backend_pid()");
    return r ? r->Int(0, 0) : 0;
  }

  void Terminate(int64_t pid) {
    auto other = db_.Open();
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->Run("SELECT pg_terminate_backend($1::integer)", pid));
    // The ended connection notices only at its next use; give the server a
    // moment to have closed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  testing::TestDb db_;
  std::unique_ptr<Conn> c_;
};

TEST_F(PgTest, ValuesRoundTripBoundAsTheyAre) {
  std::string every;
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  const std::string quote = "x'); DROP TABLE t; --";
  ASSERT_TRUE(c_->Run("INSERT INTO t(k, b, s) VALUES($1::bigint, $2::bytea, $3::text)", int64_t{-5}, AsBytes(every),
                      quote));
  ASSERT_TRUE(c_->Run("INSERT INTO t(k, b, s) VALUES($1::bigint, $2::bytea, $3::text)", uint64_t{INT64_MAX},
                      AsBytes(std::string_view()), ""));
  Params p;
  p.Add(int64_t{7}).AddNull().AddNull();
  ASSERT_TRUE(c_->Exec("INSERT INTO t(k, b, s) VALUES($1::bigint, $2::bytea, $3::text)", p));

  auto r = c_->Exec("SELECT k, b, s, k::integer % 100, k::smallint % 100, k < 0 FROM t WHERE k <> $1::bigint ORDER BY k",
                    Params().Add(uint64_t{INT64_MAX}));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->Count(), 2);
  EXPECT_EQ(r->Int(0, 0), -5);
  EXPECT_EQ(r->View(0, 1), every);
  EXPECT_EQ(r->Text(0, 2), quote);
  EXPECT_EQ(r->Int(0, 3), -5);  // integer
  EXPECT_EQ(r->Int(0, 4), -5);  // smallint
  EXPECT_EQ(r->Int(0, 5), 1);   // boolean
  EXPECT_TRUE(r->IsNull(1, 1));
  EXPECT_EQ(r->View(1, 1), "");
  EXPECT_EQ(r->Int(1, 5), 0);

  auto big = c_->Exec("SELECT k, octet_length(b) FROM t WHERE k > 100");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->UInt(0, 0), uint64_t{INT64_MAX});
  EXPECT_EQ(big->Int(0, 1), 0);  // an empty bytea is not NULL
  EXPECT_FALSE(big->IsNull(0, 1));
}

TEST_F(PgTest, ErrorsCarryTheirStateAndAreClassified) {
  ASSERT_TRUE(c_->Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{1}));
  auto dup = c_->Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{1});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().UniqueViolation());
  EXPECT_FALSE(dup.error().Unavailable());
  EXPECT_FALSE(dup.error().Retryable());
  auto bad = c_->Exec("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sqlstate, "42703");
  // The connection stays usable after a failed statement.
  EXPECT_EQ(CountRows(), 1);

  struct Case {
    DbError e;
    bool unavailable, retryable;
  } cases[] = {
      {{"", "connection lost", true}, true, false},
      {{"08006", "", false}, true, false},
      {{"57P01", "", false}, true, false},  // administrator shutdown
      {{"57014", "", false}, true, false},  // statement time-out
      {{"55P03", "", false}, true, false},  // lock time-out
      {{"40001", "", false}, false, true},
      {{"40P01", "", false}, false, true},
      {{"23505", "", false}, false, false},
      {{"22P02", "", false}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.Unavailable(), c.unavailable) << c.e.sqlstate;
    EXPECT_EQ(c.e.Retryable(), c.retryable) << c.e.sqlstate;
  }
}

TEST_F(PgTest, TransactionsCommitOrLeaveNothing) {
  {
    auto tx = Tx::Begin(*c_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c_->Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{1}));
  }  // dropped without Commit
  EXPECT_EQ(CountRows(), 0);
  {
    auto tx = Tx::Begin(*c_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c_->Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{2}));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(CountRows(), 1);
  {
    // A transaction whose statement failed answers its COMMIT with a
    // rollback: that must be an error, not a success.
    auto tx = Tx::Begin(*c_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c_->Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{3}));
    EXPECT_FALSE(c_->Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{2}));
    EXPECT_FALSE(tx->Commit());
  }
  EXPECT_EQ(CountRows(), 1);
  EXPECT_FALSE(c_->InTransaction());
}

TEST_F(PgTest, LostConnectionIsMadeAgainButNeverInsideATransaction) {
  ASSERT_TRUE(c_->Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{1}));
  {
    auto tx = Tx::Begin(*c_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c_->Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{2}));
    Terminate(Pid(*c_));
    auto lost = c_->Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{3});
    ASSERT_FALSE(lost);
    EXPECT_TRUE(lost.error().Unavailable());
    // The rest of the transaction must not run on a new connection by itself.
    auto after = c_->Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{4});
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().lost);
    EXPECT_FALSE(tx->Commit());
  }
  // Outside a transaction the next statement connects again.
  EXPECT_EQ(CountRows(), 1);
  Terminate(Pid(*c_));
  EXPECT_EQ(CountRows(), 1);
  // Statements prepared on the old connection are prepared again.
  EXPECT_TRUE(c_->Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{5}));
  EXPECT_EQ(CountRows(), 2);
}

TEST_F(PgTest, UnreachableServerIsAnErrorSoon) {
  // A port nothing listens on (taken and closed again).
  auto start = std::chrono::steady_clock::now();
  auto c = Conn::Open("postgresql://nobody@127.0.0.1:1/none", "secret-password");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Unavailable());
  EXPECT_EQ(c.error().message.find("secret-password"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(PgTest, SchemaIsMadeOnceBySeveralStartingTogether) {
  // The fixture made the tables already; more makers at once find them.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      auto c = db_.Open();
      if (c && MakeSchema(**c)) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
  auto v = c_->Exec("SELECT COUNT(*), MAX(version) FROM schema_version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Int(0, 0), 1);
  EXPECT_EQ(v->Int(0, 1), kPgSchemaVersion);

  // A database of a newer build is not touched.
  ASSERT_TRUE(c_->Run("UPDATE schema_version SET version=$1::integer", int64_t{kPgSchemaVersion + 1}));
  auto newer = MakeSchema(*c_);
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().message.find("newer"), std::string::npos);
}

TEST_F(PgTest, StatementTheServerLeavesUnansweredEndsAtTheWait) {
  auto opened = Conn::Open(db_.uri(), "", ConnOptions{.waitMs = 1500});
  ASSERT_TRUE(opened) << opened.error().message;
  Conn& c = **opened;
  EXPECT_EQ(c.WaitMs(), 1500);

  // The server's session sleeps on after the client left (it notices only
  // when the sleep ends): sleeps short enough for the schema's drop at the
  // end not to wait long, long enough to outlast the wait.
  // Outside a transaction: the read is not sent again (that would double the
  // wait), and the next statement runs on a new connection.
  auto start = Clock::now();
  auto slow = c.Exec("SELECT pg_sleep(4)");
  auto took = Clock::now() - start;
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().timedOut);
  EXPECT_TRUE(slow.error().Unavailable());
  EXPECT_GE(took, milliseconds(1400));
  EXPECT_LT(took, milliseconds(2700));
  EXPECT_FALSE(c.Up());
  auto again = c.Run("SELECT $1::bigint + 1", int64_t{41});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Int(0, 0), 42);

  // Inside one: the transaction is lost with its connection, and what it
  // wrote before the silence is never committed.
  {
    auto tx = Tx::Begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{1}));
    start = Clock::now();
    auto stalled = c.Run("SELECT pg_sleep($1::float8)", int64_t{4});
    EXPECT_LT(Clock::now() - start, milliseconds(2700));
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().timedOut);
    auto after = c.Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{2});
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().lost);
    EXPECT_FALSE(tx->Commit());
  }
  EXPECT_EQ(CountRows(), 0);
  ASSERT_TRUE(c.Run("INSERT INTO t(k) VALUES($1::bigint)", int64_t{3}));
  EXPECT_EQ(CountRows(), 1);
}

// A TCP listener that takes connections and never says a word: the connect
// ends at the wait, or at the connection string's connect_timeout when that
// is shorter. Needs no database server.
TEST(PgWait, ConnectToAServerThatNeverAnswersEndsInTime) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string uri = "postgresql://nobody@127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/none";

  struct Case {
    std::string uri;
    int waitMs;
    milliseconds atLeast, below;
  } cases[] = {
      {uri, 1000, milliseconds(900), milliseconds(2500)},
      {uri + "?connect_timeout=2", 30000, milliseconds(1900), milliseconds(3500)},
  };
  for (const auto& k : cases) {
    auto start = Clock::now();
    auto c = Conn::Open(k.uri, "secret-password", ConnOptions{.waitMs = k.waitMs});
    auto took = Clock::now() - start;
    ASSERT_FALSE(c) << k.uri;
    EXPECT_TRUE(c.error().timedOut) << k.uri;
    EXPECT_TRUE(c.error().Unavailable()) << k.uri;
    EXPECT_EQ(c.error().message.find("secret-password"), std::string::npos);
    EXPECT_GE(took, k.atLeast) << k.uri;
    EXPECT_LT(took, k.below) << k.uri;
  }
  ::close(fd);
}

}  // namespace
}  // namespace vornsrv::postgres
