#include "vornsrv/postgres/accounts.h"

#include <algorithm>

#include "vornsrv/key_checks.h"
#include "vornsrv/postgres/tree.h"

namespace vornsrv::postgres {

Out<uint64_t> PgAccounts::AddAccount(std::string_view email, std::string_view nickname, uint64_t quota,
                                     Format format, int64_t now) {
  return s_.Transact([&]() -> Out<uint64_t> {
    auto& db = s_.Db();
    auto found = db.Run("SELECT id FROM accounts WHERE email=$1::bytea", AsBytes(email));
    if (!found) return s_.RefusalOf(found.error());
    if (!found->Empty()) return Err(kEEXIST);
    auto ins = db.Run(
        "INSERT INTO accounts(email, nickname, quota, created, format) "
        "VALUES($1::bytea, $2::bytea, $3::bigint, $4::bigint, $5::integer) RETURNING id",
        AsBytes(email), AsBytes(nickname), quota, now, int64_t{Number(format)});
    // Another frontend added the same email a moment before.
    if (!ins) return ins.error().UniqueViolation() ? Err(kEEXIST) : s_.RefusalOf(ins.error());
    uint64_t acc = ins->UInt(0, 0);
    auto root = InsertNode(s_, acc, 0, "", kTypeDir | 0755, Time{now, 0});
    if (!root) return Err(root.error());
    auto set = db.Run("UPDATE accounts SET root=$1::bigint WHERE id=$2::bigint", *root, acc);
    if (!set) return s_.RefusalOf(set.error());
    return acc;
  });
}

Out<uint64_t> PgAccounts::FindAccount(std::string_view email) {
  auto r = s_.Db().Run("SELECT id FROM accounts WHERE email=$1::bytea", AsBytes(email));
  if (!r) return s_.RefusalOf(r.error());
  if (r->Empty()) return Err(kENOENT);
  return r->UInt(0, 0);
}

Out<void> PgAccounts::AddCode(uint64_t accId, const Digest& codeHash, std::string_view label, int64_t expires) {
  return s_.Transact([&]() -> Out<void> {
    auto r = s_.Db().Run(
        "INSERT INTO enrolment_codes(code_hash, acc_id, label, expires) "
        "VALUES($1::bytea, $2::bigint, $3::bytea, $4::bigint)",
        AsBytes(codeHash), accId, AsBytes(label), expires);
    if (!r) return s_.RefusalOf(r.error());
    return {};
  });
}

Out<Enrolment> PgAccounts::Enrol(const Digest& codeHash, std::string_view publicKey, std::string_view keyCheck,
                                 int64_t now) {
  auto& db = s_.Db();
  // An unknown or expired code is refused without a transaction, so that
  // guessing codes takes no locks; the check is made again under the code's
  // row lock, where it decides.
  {
    auto r = db.Run("SELECT expires FROM enrolment_codes WHERE code_hash=$1::bytea", AsBytes(codeHash));
    if (!r) return s_.RefusalOf(r.error());
    if (r->Empty() || r->Int(0, 0) <= now) return Err(refusal::kBadCode);
  }
  return s_.Transact([&]() -> Out<Enrolment> {
    // A second enrolment with the same code waits here for the first, and
    // then finds the row gone.
    auto code = db.Run("SELECT acc_id, label, expires FROM enrolment_codes WHERE code_hash=$1::bytea FOR UPDATE",
                       AsBytes(codeHash));
    if (!code) return s_.RefusalOf(code.error());
    if (code->Empty() || code->Int(0, 2) <= now) return Err(refusal::kBadCode);
    Enrolment e;
    e.accId = code->UInt(0, 0);
    std::string label = code->Text(0, 1);
    // The account's row lock orders enrolments of one account: the first key
    // sets the key check, the others compare with it.
    auto acc = db.Run("SELECT email, key_check FROM accounts WHERE id=$1::bigint FOR UPDATE", e.accId);
    if (!acc) return s_.RefusalOf(acc.error());
    if (acc->Empty()) return Err(refusal::kBadCode);  // the code's account is gone
    e.email = acc->Text(0, 0);
    if (!keyCheck.empty()) {
      if (!acc->IsNull(0, 1)) {
        if (acc->View(0, 1) != keyCheck) return Err(refusal::kKeyMismatch);
      } else {
        // An account whose keys came before key checks gets none from a
        // later enrolment: its data may be sealed with any of their keys.
        auto keys = db.Run("SELECT 1 FROM signing_keys WHERE acc_id=$1::bigint LIMIT 1", e.accId);
        if (!keys) return s_.RefusalOf(keys.error());
        if (keys->Empty()) {
          auto set = db.Run("UPDATE accounts SET key_check=$1::bytea WHERE id=$2::bigint", AsBytes(keyCheck),
                            e.accId);
          if (!set) return s_.RefusalOf(set.error());
        }
      }
    }
    auto del = db.Run("DELETE FROM enrolment_codes WHERE code_hash=$1::bytea", AsBytes(codeHash));
    if (!del) return s_.RefusalOf(del.error());
    auto key = db.Run(
        "INSERT INTO signing_keys(acc_id, public_key, label, created) "
        "VALUES($1::bigint, $2::bytea, $3::bytea, $4::bigint) RETURNING id",
        e.accId, AsBytes(publicKey), AsBytes(label), now);
    if (!key) return s_.RefusalOf(key.error());
    e.keyId = key->UInt(0, 0);
    return e;
  });
}

Out<KeyRecord> PgAccounts::GetKey(uint64_t keyId) {
  auto r = s_.Db().Run(
      "SELECT k.acc_id, k.public_key, k.label, a.nickname, a.format, a.key_check FROM signing_keys k "
      "JOIN accounts a ON a.id=k.acc_id WHERE k.id=$1::bigint",
      keyId);
  if (!r) return s_.RefusalOf(r.error());
  if (r->Empty()) return Err(refusal::kUnknownKey);
  auto format = FormatOf(r->Int(0, 4));
  if (!format) return Err(kEIO);  // an account of a content format this server does not know
  return KeyRecord{r->UInt(0, 0), r->Text(0, 1), r->Text(0, 2), r->Text(0, 3), *format, r->Text(0, 5)};
}

Out<void> PgAccounts::RememberSignin(const Digest& digest, int64_t expires, int64_t now) {
  return s_.Transact([&]() -> Out<void> {
    auto& db = s_.Db();
    // A digest recorded before and expired by now counts as new. One
    // recorded by another frontend's open transaction makes this insert wait
    // for it, then find the conflict.
    auto ins = db.Run(
        "INSERT INTO used_signins(digest, expires) VALUES($1::bytea, $2::bigint) "
        "ON CONFLICT(digest) DO UPDATE SET expires=EXCLUDED.expires WHERE used_signins.expires < $3::bigint",
        AsBytes(digest), expires, now);
    if (!ins) return s_.RefusalOf(ins.error());
    if (ins->Affected() == 0) return Err(refusal::kReplay);
    // Expired digests go a few at a time; rows another sign-in is busy with
    // are left to the next one, so that two never wait for each other.
    auto old = db.Run(
        "DELETE FROM used_signins WHERE digest IN (SELECT digest FROM used_signins WHERE expires < $1::bigint "
        "LIMIT 64 FOR UPDATE SKIP LOCKED)",
        now);
    if (!old) return s_.RefusalOf(old.error());
    return {};
  });
}

Out<AccountUsage> PgAccounts::Usage(uint64_t acc) {
  auto r = s_.Db().Run(
      "SELECT quota, used, (SELECT COUNT(*) FROM nodes WHERE acc_id=$1::bigint) FROM accounts WHERE id=$1::bigint",
      acc);
  if (!r) return s_.RefusalOf(r.error());
  if (r->Empty()) return Err(kENOENT);
  AccountUsage u;
  u.quota = r->UInt(0, 0);
  u.used = static_cast<uint64_t>(std::max<int64_t>(0, r->Int(0, 1)));
  u.nodes = r->UInt(0, 2);
  return u;
}

}  // namespace vornsrv::postgres
