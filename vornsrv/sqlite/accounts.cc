/*
 * Answers account and sign-in requests with SQL over one Connection, and keeps the byte count that
 * quotas are judged by. Methods that change rows open a write transaction and commit as their last
 * step, so a return in between leaves the change uncommitted. An enrolment code enters through
 * AddCode as a hash, and Enrol exchanges it for a signing key, which GetKey reads back. Charge and
 * AccountFormat open no transaction of their own, so that they can run inside the caller's.
 */
#include "vornsrv/sqlite/accounts.h"

#include <algorithm>

#include "tovellib/log.h"
#include "vornsrv/key_checks.h"
#include "vornsrv/sqlite/nodes.h"

namespace vornsrv::sqlite {
namespace {

// An account whose recorded format this server does not know: its data
// cannot be measured, so nothing of it is served.
std::unexpected<Code> BadFormat(Connection& c, uint64_t acc) {
  VLOG("storage: account {} has an unknown content format", acc);
  return c.Broken();
}

// Step has three outcomes: an error when the statement failed, false when no row came, true for a
// row. The two levels are tested apart because a missing row is an answer, such as kENOENT, while
// a failed step goes through RefusalOf.
class SqliteAccounts final : public AccountStore {
 public:
  explicit SqliteAccounts(Connection& c) : c_(c) {}

  Out<uint64_t> AddAccount(std::string_view email, std::string_view nickname, uint64_t quota, Format format,
                           int64_t now) override {
    // Opened before the email lookup, so that no other writer can add the same email between the
    // check and the insert.
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    {
      Use q(c_.S("SELECT id FROM accounts WHERE email=?"));
      q->Bind(1, email);
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      if (*row) return Err(kEEXIST);
    }
    uint64_t acc;
    {
      Use q(c_.S("INSERT INTO accounts(email, nickname, quota, created, format) VALUES(?,?,?,?,?)"));
      q->Bind(1, email).Bind(2, nickname).Bind(3, I(quota)).Bind(4, now).Bind(5, int64_t{Number(format)});
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
      // Read at once, since a later insert on this connection replaces the last row id.
      acc = U(c_.Database().LastInsertRowid());
    }
    Time t{now, 0};
    // The root directory needs the account's id and the account needs the root's, so the account
    // row goes in without a root and is updated below. Both steps share the transaction, so a
    // failure cannot leave an account without a root.
    auto root = InsertNode(c_, acc, 0, "", kTypeDir | 0755, t);
    if (!root) return Err(root.error());
    {
      Use q(c_.S("UPDATE accounts SET root=? WHERE id=?"));
      q->Bind(1, I(*root)).Bind(2, I(acc));
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    }
    if (auto r = c_.Commit(*tx); !r) return Err(r.error());
    return acc;
  }

  Out<uint64_t> FindAccount(std::string_view email) override {
    Use q(c_.S("SELECT id FROM accounts WHERE email=?"));
    q->Bind(1, email);
    auto row = q->Step();
    if (!row) return c_.RefusalOf(row.error());
    if (!*row) return Err(kENOENT);
    return U(q->Int(0));
  }

  Out<void> AddCode(uint64_t accId, const Digest& codeHash, std::string_view label, int64_t expires) override {
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    Use q(c_.S("INSERT INTO enrolment_codes(code_hash, acc_id, label, expires) VALUES(?,?,?,?)"));
    q->BindBlob(1, DigestView(codeHash)).Bind(2, I(accId)).Bind(3, label).Bind(4, expires);
    if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    return c_.Commit(*tx);
  }

  Out<Enrolment> Enrol(const Digest& codeHash, std::string_view publicKey, std::string_view keyCheck,
                       int64_t now) override {
    // An unknown or expired code is refused without the writer lock, so that
    // guessing codes does not hold up everyone's writes; the check is made
    // again inside the transaction, where it decides.
    {
      Use q(c_.S("SELECT expires FROM enrolment_codes WHERE code_hash=?"));
      q->BindBlob(1, DigestView(codeHash));
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      // The expiry moment itself is too late: a code with expires 1000 is taken at 999 and refused
      // at 1000. Unknown and expired codes get the same refusal.
      if (!*row || q->Int(0) <= now) return Err(refusal::kBadCode);
    }
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    Enrolment e;
    std::string label;
    {
      Use q(c_.S("SELECT c.acc_id, c.label, c.expires, a.email FROM enrolment_codes c JOIN accounts a ON a.id=c.acc_id "
              "WHERE c.code_hash=?"));
      q->BindBlob(1, DigestView(codeHash));
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      // Another enrolment may have used up the code since the first look, so a missing row is an
      // ordinary refusal here too.
      if (!*row || q->Int(2) <= now) return Err(refusal::kBadCode);
      e.accId = U(q->Int(0));
      label = q->Text(1);
      e.email = q->Text(3);
    }
    // Settled before the code is deleted. A mismatch returns without a commit, so the code is not
    // used up by it.
    auto check = SettleKeyCheck(c_.Database(), e.accId, keyCheck);
    if (!check) return c_.RefusalOf(check.error());
    if (*check == KeyCheckOutcome::Mismatch) return Err(refusal::kKeyMismatch);
    {
      // The code is deleted in the transaction that adds the key, which makes it good for one key:
      // either both changes are stored or neither is.
      Use q(c_.S("DELETE FROM enrolment_codes WHERE code_hash=?"));
      q->BindBlob(1, DigestView(codeHash));
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    }
    {
      Use q(c_.S("INSERT INTO signing_keys(acc_id, public_key, label, created) VALUES(?,?,?,?)"));
      q->Bind(1, I(e.accId)).BindBlob(2, publicKey).Bind(3, label).Bind(4, now);
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
      e.keyId = U(c_.Database().LastInsertRowid());
    }
    if (auto r = c_.Commit(*tx); !r) return Err(r.error());
    return e;
  }

  Out<KeyRecord> GetKey(uint64_t keyId) override {
    // Spans the key row and the separate key check read below, so that both come from the same
    // state of the database.
    Connection::ReadTx rt(c_);
    Use q(c_.S("SELECT k.acc_id, k.public_key, k.label, a.nickname, a.format FROM signing_keys k "
            "JOIN accounts a ON a.id=k.acc_id WHERE k.id=?"));
    q->Bind(1, I(keyId));
    auto row = q->Step();
    if (!row) return c_.RefusalOf(row.error());
    if (!*row) return Err(refusal::kUnknownKey);
    auto format = FormatOf(q->Int(4));
    if (!format) return BadFormat(c_, U(q->Int(0)));
    KeyRecord rec{U(q->Int(0)), q->BlobString(1), q->Text(2), q->Text(3), *format, {}};
    auto check = ReadKeyCheck(c_.Database(), rec.accId);
    if (!check) return c_.RefusalOf(check.error());
    rec.keyCheck = std::move(*check);
    return rec;
  }

  Out<void> RememberSignin(const Digest& digest, int64_t expires, int64_t now) override {
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    {
      // Clearing old digests on each sign-in keeps the table from growing without end. The
      // comparison is strict, so a digest with expires equal to now still counts as used.
      Use q(c_.S("DELETE FROM used_signins WHERE expires<?"));
      q->Bind(1, now);
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    }
    {
      Use q(c_.S("INSERT OR IGNORE INTO used_signins(digest, expires) VALUES(?,?)"));
      q->BindBlob(1, DigestView(digest)).Bind(2, expires);
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
      // An ignored insert changes no row, so 0 means that the digest was already recorded. The
      // count must be read before another statement changes it. This return skips the commit, so
      // the clearing above is not stored either.
      if (c_.Database().Changes() == 0) return Err(refusal::kReplay);
    }
    return c_.Commit(*tx);
  }

  Out<AccountUsage> Usage(uint64_t acc) override {
    Connection::ReadTx rt(c_);
    AccountUsage u;
    {
      Use q(c_.S("SELECT quota, used FROM accounts WHERE id=?"));
      q->Bind(1, I(acc));
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      if (!*row) return Err(kENOENT);
      u.quota = U(q->Int(0));
      // A negative count would turn into an enormous one as an unsigned number.
      u.used = U(std::max<int64_t>(0, q->Int(1)));
    }
    Use q(c_.S("SELECT COUNT(*) FROM nodes WHERE acc_id=?"));
    q->Bind(1, I(acc));
    auto row = q->Step();
    if (!row) return c_.RefusalOf(row.error());
    u.nodes = U(q->Int(0));
    return u;
  }

 private:
  Connection& c_;
};

}  // namespace

std::unique_ptr<AccountStore> NewAccounts(Connection& c) { return std::make_unique<SqliteAccounts>(c); }

Out<void> Charge(Connection& c, uint64_t acc, int64_t delta) {
  if (delta == 0) return {};
  // The sum is stored first and judged afterwards from the returned row, so after a refusal the
  // caller must not commit. The floor keeps the use from going below 0 when more is released than
  // was counted.
  Use q(c.S("UPDATE accounts SET used=MAX(0, used+?) WHERE id=? RETURNING quota, used"));
  q->Bind(1, delta).Bind(2, I(acc));
  auto row = q->Step();
  if (!row) return c.RefusalOf(row.error());
  // A quota of 0 sets no limit. With quota 100 and used 90, a delta of 10 reaches 100 and passes,
  // while 11 reaches 101 and is refused.
  if (*row && delta > 0 && q->Int(0) > 0 && q->Int(1) > q->Int(0)) return Err(refusal::kQuota);
  return {};
}

Out<Format> AccountFormat(Connection& c, uint64_t acc) {
  Use q(c.S("SELECT format FROM accounts WHERE id=?"));
  q->Bind(1, I(acc));
  auto row = q->Step();
  if (!row) return c.RefusalOf(row.error());
  if (!*row) return Err(kENOENT);
  auto f = FormatOf(q->Int(0));
  if (!f) return BadFormat(c, acc);
  return *f;
}

}  // namespace vornsrv::sqlite
