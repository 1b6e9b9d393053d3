/*
 * Keeps the latest outcome of each session slot, so that a repeated request can be answered from
 * its record. ExpectReply leaves the key in the connection, and a change then calls RecordExpected
 * inside its own write transaction, where Store finds or makes the session row and writes the
 * slot. RecordReply goes through Store too, but in a transaction of its own. RecordExpected does
 * not clear the expectation; ForgetReply does.
 */
#include "vornsrv/sqlite/replies.h"

namespace vornsrv::sqlite {
namespace {

// The session's row id, made when missing (then the account's sessions
// beyond the bound go, least recently used first); its use moves to now.
Out<int64_t> SessionRow(Connection& c, uint64_t acc, std::string_view session, int64_t now) {
  {
    Use q(c.S("SELECT id, used FROM reply_sessions WHERE acc_id=? AND session=?"));
    q->Bind(1, I(acc)).BindBlob(2, session);
    auto row = q->Step();
    if (!row) return c.RefusalOf(row.error());
    if (*row) {
      int64_t id = q->Int(0), used = q->Int(1);
      // The time only moves forward and counts whole seconds: a second use in the same second, or
      // one after the clock was set back, writes nothing here.
      if (used < now) {
        Use u(c.S("UPDATE reply_sessions SET used=? WHERE id=?"));
        u->Bind(1, now).Bind(2, id);
        if (auto r = u->Run(); !r) return c.RefusalOf(r.error());
      }
      return id;
    }
  }
  Use q(c.S("INSERT INTO reply_sessions(acc_id, session, used) VALUES(?,?,?)"));
  q->Bind(1, I(acc)).BindBlob(2, session).Bind(3, now);
  if (auto r = q->Run(); !r) return c.RefusalOf(r.error());
  int64_t id = c.Database().LastInsertRowid();
  // Slots go first, because their DELETE finds the doomed sessions through reply_sessions and the
  // schema has no cascade. Ties on used are broken by id, so both statements pick the same
  // sessions. LIMIT -1 means no limit: with a bound of 3 and 5 sessions, OFFSET skips the 3 latest
  // and the other 2 go.
  for (const char* sql :
       {"DELETE FROM reply_slots WHERE sess_id IN (SELECT id FROM reply_sessions WHERE acc_id=? "
        "ORDER BY used DESC, id DESC LIMIT -1 OFFSET ?)",
        "DELETE FROM reply_sessions WHERE id IN (SELECT id FROM reply_sessions WHERE acc_id=? "
        "ORDER BY used DESC, id DESC LIMIT -1 OFFSET ?)"}) {
    Use d(c.S(sql));
    d->Bind(1, I(acc)).Bind(2, I(kReplySessionsPerAccount));
    if (auto r = d->Run(); !r) return c.RefusalOf(r.error());
  }
  return id;
}

// Inside a write transaction: the slot's outcome becomes key.seq's, unless
// the slot holds that sequence number or a later one.
Out<void> Store(Connection& c, uint64_t acc, std::string_view session, uint32_t slot, uint64_t seq, Code code,
                uint64_t value, Time now) {
  auto id = SessionRow(c, acc, session, now.sec);
  if (!id) return Err(id.error());
  // With seq 7 stored, 8 overwrites the row, while 7 or 6 fails the WHERE and changes nothing. The
  // count of changed rows tells the two apart, so it must be read before another statement changes
  // rows.
  Use q(c.S("INSERT INTO reply_slots(sess_id, slot, seq, code, value) VALUES(?,?,?,?,?) "
            "ON CONFLICT(sess_id, slot) DO UPDATE SET seq=excluded.seq, code=excluded.code, value=excluded.value "
            "WHERE reply_slots.seq < excluded.seq"));
  q->Bind(1, *id).Bind(2, int64_t{slot}).Bind(3, I(seq)).Bind(4, int64_t{code}).Bind(5, I(value));
  if (auto r = q->Run(); !r) return c.RefusalOf(r.error());
  if (c.Database().Changes() == 0) return Err(refusal::kStaleSeq);
  return {};
}

}  // namespace

Out<void> RecordExpected(Connection& c, uint64_t value) {
  const auto& e = c.Expected();
  // Nothing expected is a success without a write, so a change can call this whether or not its
  // request carries a key.
  if (!e) return {};
  return Store(c, e->acc, e->session, e->slot, e->seq, kOk, value, e->now);
}

namespace {

// The reply part of a Store over the connection, which outlives it.
class SqliteReplies final : public ReplyStore {
 public:
  explicit SqliteReplies(Connection& c) : c_(c) {}

  void ExpectReply(uint64_t acc, const ReplyKey& key, Time now) override {
    // Replaces an earlier expectation and copies the session bytes, so they need not outlive the
    // call.
    c_.Expected() = PendingReply{acc, std::string(key.session), key.slot, key.seq, now};
  }
  void ForgetReply() override { c_.Expected().reset(); }

  Out<std::optional<Reply>> FindReply(uint64_t acc, std::string_view session, uint32_t slot) override {
    Use q(c_.S("SELECT s.seq, s.code, s.value FROM reply_sessions r JOIN reply_slots s ON s.sess_id=r.id "
               "WHERE r.acc_id=? AND r.session=? AND s.slot=?"));
    q->Bind(1, I(acc)).BindBlob(2, session).Bind(3, int64_t{slot});
    auto row = q->Step();
    if (!row) return c_.RefusalOf(row.error());
    // No record is an empty optional, not an error; the lookup leaves the session's last use as it
    // was.
    if (!*row) return std::optional<Reply>{};
    return std::optional<Reply>(Reply{U(q->Int(0)), static_cast<Code>(q->Int(1)), U(q->Int(2))});
  }

  Out<void> RecordReply(uint64_t acc, const ReplyKey& key, Code code, Time now) override {
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    // Returning before Commit lets the transaction's destructor roll back, so a stale sequence
    // number also undoes the session row's new use time.
    if (auto r = Store(c_, acc, key.session, key.slot, key.seq, code, 0, now); !r) return r;
    return c_.Commit(*tx);
  }

  Out<void> EndReplySession(uint64_t acc, std::string_view session) override {
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    // The slots' DELETE looks the session up by its row, so that row goes second. An unknown
    // session deletes nothing and still succeeds.
    for (const char* sql : {"DELETE FROM reply_slots WHERE sess_id IN "
                            "(SELECT id FROM reply_sessions WHERE acc_id=? AND session=?)",
                            "DELETE FROM reply_sessions WHERE acc_id=? AND session=?"}) {
      Use q(c_.S(sql));
      q->Bind(1, I(acc)).BindBlob(2, session);
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    }
    return c_.Commit(*tx);
  }

  Out<uint64_t> ExpireReplySessions(int64_t idleSince) override {
    {
      // Most sign-ins find nothing to sweep: no write transaction then.
      Use q(c_.S("SELECT 1 FROM reply_sessions WHERE used<? LIMIT 1"));
      q->Bind(1, idleSince);
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      if (!*row) return uint64_t{0};
    }
    // The check above ran without the writer lock, so the sessions it saw may be gone by now; the
    // deletes then find nothing and the answer is 0.
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    uint64_t gone = 0;
    // Both statements choose the same batch, longest idle first; sessions beyond the sweep's bound
    // wait for a later call. A session used exactly at idleSince stays.
    for (const char* sql : {"DELETE FROM reply_slots WHERE sess_id IN "
                            "(SELECT id FROM reply_sessions WHERE used<? ORDER BY used, id LIMIT ?)",
                            "DELETE FROM reply_sessions WHERE id IN "
                            "(SELECT id FROM reply_sessions WHERE used<? ORDER BY used, id LIMIT ?)"}) {
      Use q(c_.S(sql));
      q->Bind(1, idleSince).Bind(2, I(kReplySessionsPerSweep));
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
      // Overwritten on each pass, so the sessions' count is what remains: 10 slots of 3 sessions
      // give 10, then 3, and 3 is answered.
      gone = U(c_.Database().Changes());
    }
    if (auto r = c_.Commit(*tx); !r) return Err(r.error());
    return gone;
  }

 private:
  Connection& c_;
};

}  // namespace

std::unique_ptr<ReplyStore> NewReplies(Connection& c) { return std::make_unique<SqliteReplies>(c); }

}  // namespace vornsrv::sqlite
