/*
 * Turns SQLite return codes into Result values. Db::Prepare hands out a Stmt, whose Step moves to
 * the next row and whose column readers copy that row's values out, because SQLite's own pointers
 * last only until the next step or reset. Transaction sends its begin, COMMIT and ROLLBACK
 * statements through Db::Exec.
 */
#include "tovellib/sqlite.h"

namespace tovel::sqlite {

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(sqlite3_errmsg(sqlite3_db_handle(s_)));
}

Result<void> Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

std::string Stmt::Text(int col) const {
  // The text is fetched before its byte count because fetching may convert the value and so change
  // its length. SQL NULL gives a null pointer and thus an empty string.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return p ? std::string(p, sqlite3_column_bytes(s_, col)) : std::string();
}

std::vector<uint8_t> Stmt::Blob(int col) const {
  auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
  return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(s_, col)) : std::vector<uint8_t>();
}

std::string Stmt::BlobString(int col) const {
  auto p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  return p ? std::string(p, sqlite3_column_bytes(s_, col)) : std::string();
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // message is therefore copied first; closing a null handle does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail("unable to open database file " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Db>(new Db(db));
}

Db::~Db() { sqlite3_close_v2(db_); }

Result<void> Db::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : ErrMsg();
    sqlite3_free(err);
    return Fail(msg);
  }
  return {};
}

Result<Stmt> Db::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
    return Fail(ErrMsg());
  return Stmt(s);
}

Result<Transaction> Transaction::Begin(Db& db, const char* beginSql) {
  if (auto r = db.Exec(beginSql); !r) return std::unexpected(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // db_ is null after a successful Commit or after a move, so a transaction is rolled back by its
  // current owner only.
  if (db_) (void)db_->Exec("ROLLBACK");
}

Result<void> Transaction::Commit() {
  if (!db_) return Fail("transaction already finished");
  auto r = db_->Exec("COMMIT");
  // After a failed COMMIT db_ stays set, so the caller can try again and the destructor still
  // rolls back.
  if (r) db_ = nullptr;
  return r;
}

}  // namespace tovel::sqlite
