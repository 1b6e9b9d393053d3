// The exactly-once outcomes of client sessions in SQLite (ReplyStore): one
// row per session (reply_sessions: account, id, last use) and one per used
// slot (reply_slots: latest sequence number, result code, answer value).
// A change records its outcome inside its own write transaction, so the two
// commit together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "vornsrv/sqlite/connection.h"

namespace vornsrv::sqlite {

// Made (if missing) every time a database opens.
inline constexpr char kReplySchema[] = R"sql(
CREATE TABLE IF NOT EXISTS reply_sessions(
  id INTEGER PRIMARY KEY,
  acc_id INTEGER NOT NULL,
  session BLOB NOT NULL,
  used INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS reply_session_of ON reply_sessions(acc_id, session);
CREATE INDEX IF NOT EXISTS reply_sessions_used ON reply_sessions(used);
CREATE TABLE IF NOT EXISTS reply_slots(
  sess_id INTEGER NOT NULL,
  slot INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  code INTEGER NOT NULL,
  value INTEGER NOT NULL,
  PRIMARY KEY(sess_id, slot)) WITHOUT ROWID;
)sql";

// Inside a change's write transaction, just before its commit: stores the
// expected outcome (kOk, value) when the Store expects one; refusal::kStaleSeq
// when the slot has that sequence number or a later one already.
Out<void> RecordExpected(Connection& c, uint64_t value);

// The reply part of a Store over the connection, which outlives it.
std::unique_ptr<ReplyStore> NewReplies(Connection& c);

}  // namespace vornsrv::sqlite
