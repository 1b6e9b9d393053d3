/*
 * Stores replies in PostgreSQL by account, session and slot, so that the last one recorded in a
 * slot can be found again. ExpectReply only notes a key in memory and RecordExpected writes it
 * later, while RecordReply writes at once in its own transaction under the account's lock. Both
 * writes end in Store, which finds or makes the session row before it touches the slot. FindReply,
 * RecordExpected and the first query of ExpireReplySessions use the Session's connection directly,
 * so a pooled session must already be held around them.
 */
#include "vornsrv/postgres/replies.h"

namespace vornsrv::postgres {

void PgReplies::ExpectReply(uint64_t acc, const ReplyKey& key, Time now) {
  expected_ = PendingReply{acc, std::string(key.session), key.slot, key.seq, now};
}

Out<void> PgReplies::RecordExpected(uint64_t value) {
  // With no ExpectReply before it, this writes nothing and succeeds. It opens no transaction, so
  // the reply commits or rolls back with the one the caller has open.
  if (!expected_) return {};
  const PendingReply& e = *expected_;
  return Store(e.acc, e.session, e.slot, e.seq, kOk, value, e.now.sec);
}

// The session's row, made when missing (then the account's sessions beyond
// the bound go, least recently used first, their slots with them); its use
// moves to now.
Out<int64_t> PgReplies::SessionRow(uint64_t acc, std::string_view session, int64_t now) {
  auto& db = s_.Db();
  auto found = db.Run("SELECT id, used FROM reply_sessions WHERE acc_id=$1::bigint AND session=$2::bytea", acc,
                      AsBytes(session));
  if (!found) return s_.RefusalOf(found.error());
  if (!found->Empty()) {
    int64_t id = found->Int(0, 0);
    // The use time only moves forward: with 100 stored, a now of 100 or 90 skips the UPDATE.
    if (found->Int(0, 1) < now)
      if (auto u = db.Run("UPDATE reply_sessions SET used=$1::bigint WHERE id=$2::bigint", now, id); !u)
        return s_.RefusalOf(u.error());
    return id;
  }
  auto made = db.Run(
      "INSERT INTO reply_sessions(acc_id, session, used) VALUES($1::bigint, $2::bytea, $3::bigint) RETURNING id", acc,
      AsBytes(session), now);
  if (!made) return s_.RefusalOf(made.error());
  // Only an insert can push the account past the bound, so the path above skips this. Among equal
  // use times the higher id stays.
  auto evict = db.Run(
      "DELETE FROM reply_sessions WHERE id IN (SELECT id FROM reply_sessions WHERE acc_id=$1::bigint "
      "ORDER BY used DESC, id DESC OFFSET $2::bigint)",
      acc, static_cast<uint64_t>(kReplySessionsPerAccount));
  if (!evict) return s_.RefusalOf(evict.error());
  return made->Int(0, 0);
}

Out<void> PgReplies::Store(uint64_t acc, std::string_view session, uint32_t slot, uint64_t seq, Code code,
                           uint64_t value, int64_t now) {
  auto id = SessionRow(acc, session, now);
  if (!id) return Err(id.error());
  // A slot's seq must grow. With seq 7 stored, 8 overwrites the row, while 7 or 6 fails the WHERE,
  // affects no row and becomes kStaleSeq below.
  auto r = s_.Db().Run(
      "INSERT INTO reply_slots(sess_id, slot, seq, code, value) "
      "VALUES($1::bigint, $2::integer, $3::bigint, $4::integer, $5::bigint) "
      "ON CONFLICT(sess_id, slot) DO UPDATE SET seq=EXCLUDED.seq, code=EXCLUDED.code, value=EXCLUDED.value "
      "WHERE reply_slots.seq < EXCLUDED.seq",
      *id, slot, seq, code, value);
  if (!r) return s_.RefusalOf(r.error());
  if (r->Affected() == 0) return Err(refusal::kStaleSeq);
  return {};
}

Out<std::optional<Reply>> PgReplies::FindReply(uint64_t acc, std::string_view session, uint32_t slot) {
  auto r = s_.Db().Run(
      "SELECT s.seq, s.code, s.value FROM reply_sessions r JOIN reply_slots s ON s.sess_id=r.id "
      "WHERE r.acc_id=$1::bigint AND r.session=$2::bytea AND s.slot=$3::integer",
      acc, AsBytes(session), slot);
  if (!r) return s_.RefusalOf(r.error());
  // An empty optional is a successful answer: nothing is recorded for this slot.
  if (r->Empty()) return std::optional<Reply>{};
  return std::optional<Reply>(Reply{r->UInt(0, 0), static_cast<Code>(r->Int(0, 1)), r->UInt(0, 2)});
}

Out<void> PgReplies::RecordReply(uint64_t acc, const ReplyKey& key, Code code, Time now) {
  return s_.Transact([&]() -> Out<void> {
    if (auto l = s_.LockAccount(acc); !l) return Err(l.error());
    return Store(acc, key.session, key.slot, key.seq, code, 0, now.sec);
  });
}

Out<void> PgReplies::EndReplySession(uint64_t acc, std::string_view session) {
  return s_.Transact([&]() -> Out<void> {
    if (auto l = s_.LockAccount(acc); !l) return Err(l.error());
    auto r = s_.Db().Run("DELETE FROM reply_sessions WHERE acc_id=$1::bigint AND session=$2::bytea", acc,
                         AsBytes(session));
    if (!r) return s_.RefusalOf(r.error());
    return {};
  });
}

Out<uint64_t> PgReplies::ExpireReplySessions(int64_t idleSince) {
  // Most sign-ins find nothing to sweep: no transaction then.
  auto any = s_.Db().Run("SELECT 1 FROM reply_sessions WHERE used<$1::bigint LIMIT 1", idleSince);
  if (!any) return s_.RefusalOf(any.error());
  if (any->Empty()) return uint64_t{0};
  return s_.Transact([&]() -> Out<uint64_t> {
    // Takes sessions used strictly before idleSince, longest idle first. The limit bounds one
    // call, so a larger backlog needs further calls.
    auto r = s_.Db().Run(
        "DELETE FROM reply_sessions WHERE id IN (SELECT id FROM reply_sessions WHERE used<$1::bigint "
        "ORDER BY used, id LIMIT $2::bigint)",
        idleSince, static_cast<uint64_t>(kReplySessionsPerSweep));
    if (!r) return s_.RefusalOf(r.error());
    return r->Affected();
  });
}

}  // namespace vornsrv::postgres
