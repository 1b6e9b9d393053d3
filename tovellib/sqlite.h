// A thin RAII wrapper over the SQLite C API. Every value goes in as a bound
// parameter; SQL text is only ever a constant of the caller's.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovellib/error.h"

namespace tovel::sqlite {

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Stmt() { sqlite3_finalize(s_); }

  // Parameters are numbered from 1.
  Stmt& Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); return *this; }
  Stmt& Bind(int i, std::string_view text) {
    sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // An empty blob is bound as NULL, as the stores expect.
  Stmt& BindBlob(int i, std::span<const uint8_t> b) {
    if (b.empty()) sqlite3_bind_null(s_, i);
    else sqlite3_bind_blob(s_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, std::string_view b) {
    return BindBlob(i, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  }
  Stmt& BindNull(int i) { sqlite3_bind_null(s_, i); return *this; }

  // True while a row is available; false when done.
  Result<bool> Step();
  // Runs the statement to completion.
  Result<void> Run();
  void Reset() { sqlite3_reset(s_); sqlite3_clear_bindings(s_); }

  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string Text(int col) const;
  std::vector<uint8_t> Blob(int col) const;
  std::string BlobString(int col) const;
  sqlite3_stmt* Native() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

class Db {
 public:
  // Opens (and creates) the database at path in serialized threading mode with
  // a 5-second busy wait.
  static Result<std::unique_ptr<Db>> Open(const std::string& path, int flags = SQLITE_OPEN_READWRITE |
                                                                              SQLITE_OPEN_CREATE |
                                                                              SQLITE_OPEN_FULLMUTEX);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Result<void> Exec(const std::string& sql);
  Result<Stmt> Prepare(std::string_view sql);
  int64_t LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
  int Changes() const { return sqlite3_changes(db_); }
  std::string ErrMsg() const { return sqlite3_errmsg(db_); }
  sqlite3* Native() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// BEGIN on construction; rolls back on destruction unless Commit succeeded.
class Transaction {
 public:
  static Result<Transaction> Begin(Db& db, const char* beginSql = "BEGIN");
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> Commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

}  // namespace tovel::sqlite
