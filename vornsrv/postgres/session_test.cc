/*
 * Checks two contracts of Session against a live PostgreSQL schema: how Transact repeats or gives
 * up on a change that fails, and how Charge moves an account's used count between 0 and its quota.
 * SetUp makes one account with 900 of 1000 used. The table-driven cases run a change inside
 * Transact, then read the stored figure outside it with Used(), so they see what was committed and
 * not what a try wrote.
 */
#include "vornsrv/postgres/session.h"

#include <gtest/gtest.h>

#include "vornsrv/postgres/testing/test_db.h"

namespace vornsrv::postgres {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.missing().empty()) GTEST_SKIP() << db_.missing();
    auto c = db_.Open();
    ASSERT_TRUE(c) << c.error().message;
    s_ = std::make_unique<Session>(std::move(*c));
    auto acc = s_->Db().Run(
        "INSERT INTO accounts(email, nickname, quota, used, created) VALUES($1::bytea, $2::bytea, 1000, 900, 0) "
        "RETURNING id",
        AsBytes("a@example.org"), AsBytes("A"));
    ASSERT_TRUE(acc);
    acc_ = acc->UInt(0, 0);
  }
  int64_t Used() {
    auto r = s_->Db().Run("SELECT used FROM accounts WHERE id=$1::bigint", acc_);
    // Charge stops at 0, so -1 matches no expected figure and a failed read fails the comparison.
    return r ? r->Int(0, 0) : -1;
  }

  testing::TestDb db_;
  std::unique_ptr<Session> s_;
  uint64_t acc_ = 0;
};

TEST_F(SessionTest, ChangesFailingForConcurrencyAreTriedAgainThenUnavailable) {
  auto mark = [&](int64_t v) { return s_->Db().Run("UPDATE accounts SET used=$1::bigint WHERE id=$2::bigint", v, acc_); };
  struct Case {
    const char* name;
    const char* sqlstate;
    int failures;  // tries that fail before one succeeds
    // The first try counts too: kAttempts - 1 failures still leave one try to succeed, while 100
    // outlast them all.
    int wantRuns;
    Code want;
  } cases[] = {
      {"deadlock once", "40P01", 1, 2, kOk},
      {"serialization failures", "40001", Session::kAttempts - 1, Session::kAttempts, kOk},
      {"never succeeds", "40001", 100, Session::kAttempts, refusal::kUnavailable},
      {"other failure: not again", "23505", 100, 1, refusal::kStorage},
      {"server gone: not again", "57P01", 100, 1, refusal::kUnavailable},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(mark(0));
    int runs = 0;
    auto r = s_->Transact([&]() -> Out<int> {
      ++runs;
      EXPECT_TRUE(s_->Writing());
      // The value written is the number of the try: after one deadlock, the 1 is rolled back and
      // the 2 stays.
      if (!mark(runs)) return Err(refusal::kStorage);
      if (runs <= c.failures) return s_->RefusalOf(DbError{c.sqlstate, "injected", false});
      return runs;
    });
    EXPECT_FALSE(s_->Writing());
    EXPECT_EQ(runs, c.wantRuns) << c.name;
    EXPECT_EQ(r ? kOk : r.error(), c.want) << c.name;
    // Only the try that answered a value was committed.
    EXPECT_EQ(Used(), c.want == kOk ? runs : 0) << c.name;
  }
}

TEST_F(SessionTest, ChargesStopAtTheQuotaAndAtZero) {
  struct Step {
    int64_t delta;
    Code want;
    int64_t used;
  } steps[] = {
      {100, kOk, 1000},             // up to the quota exactly
      {1, refusal::kQuota, 1000},      // past it: refused, nothing charged
      {-5000, kOk, 0},              // shrinking stops at 0
      {0, kOk, 0},
  };
  // The steps build on each other: 900 + 100 gives 1000, the refused 1 leaves it there, and -5000
  // ends at 0.
  for (const auto& st : steps) {
    auto r = s_->Transact([&] { return s_->Charge(acc_, st.delta); });
    EXPECT_EQ(r ? kOk : r.error(), st.want) << st.delta;
    EXPECT_EQ(Used(), st.used) << st.delta;
  }
  // A quota of 0 is no limit.
  ASSERT_TRUE(s_->Db().Run("UPDATE accounts SET quota=0 WHERE id=$1::bigint", acc_));
  // 2^40 is far past the former quota of 1000.
  EXPECT_TRUE(s_->Transact([&] { return s_->Charge(acc_, int64_t{1} << 40); }));
  // No such account.
  EXPECT_EQ(s_->Transact([&] { return s_->LockAccount(acc_ + 1); }).error(), kENOENT);
}

}  // namespace
}  // namespace vornsrv::postgres
