/*
 * Keeps one key check per account and settles the one an enrolment brings. SettleKeyCheck asks
 * ReadKeyCheck first and inserts only when the account has neither a check nor a signing key.
 * Lookups and insert are separate statements, so they rely on the caller's transaction to act as
 * one.
 */
#include "vornsrv/key_checks.h"

namespace vornsrv {

tovel::Result<std::string> ReadKeyCheck(tovel::sqlite::Db& db, uint64_t acc) {
  auto q = db.Prepare("SELECT key_check FROM account_key_checks WHERE acc_id=?");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, static_cast<int64_t>(acc));
  auto row = q->Step();
  if (!row) return std::unexpected(row.error());
  // No row comes back as an empty string, which SettleKeyCheck takes as no check kept.
  return *row ? q->BlobString(0) : std::string();
}

tovel::Result<KeyCheckOutcome> SettleKeyCheck(tovel::sqlite::Db& db, uint64_t acc, std::string_view keyCheck) {
  if (keyCheck.empty()) return KeyCheckOutcome::Accepted;
  auto kept = ReadKeyCheck(db, acc);
  if (!kept) return std::unexpected(kept.error());
  // A kept check is only compared, never overwritten.
  if (!kept->empty()) return *kept == keyCheck ? KeyCheckOutcome::Accepted : KeyCheckOutcome::Mismatch;
  auto keys = db.Prepare("SELECT EXISTS(SELECT 1 FROM signing_keys WHERE acc_id=?)");
  if (!keys) return std::unexpected(keys.error());
  keys->Bind(1, static_cast<int64_t>(acc));
  auto row = keys->Step();
  if (!row) return std::unexpected(row.error());
  if (*row && keys->Int(0) != 0) return KeyCheckOutcome::Accepted;
  auto put = db.Prepare("INSERT INTO account_key_checks(acc_id, key_check) VALUES(?,?)");
  if (!put) return std::unexpected(put.error());
  put->Bind(1, static_cast<int64_t>(acc)).BindBlob(2, keyCheck);
  if (auto r = put->Run(); !r) return std::unexpected(r.error());
  return KeyCheckOutcome::Accepted;
}

}  // namespace vornsrv
