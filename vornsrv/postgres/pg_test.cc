#include "vornsrv/postgres/pg.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vornsrv/postgres/schema.h"
#include "vornsrv/postgres/testing/test_db.h"

namespace vornsrv::postgres {
namespace {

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

}  // namespace
}  // namespace vornsrv::postgres
