// A small RAII wrapper over libpq: one connection, statements with every
// value bound (never spliced into the text), results owned and read with
// typed getters, and a transaction guard that rolls back unless committed.
// Results come in binary form, so bytea columns are their bytes and integer
// columns read as int64 whatever their width.
//
// Every call (the connect too) waits for the server at most a bounded time:
// a server that stops answering while its TCP connection stays open (the
// kernel on the way still acknowledging bytes) is not noticed by TCP nor by
// the server's own statement_timeout, so the client side gives up by itself.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vornsrv/store.h"

struct pg_conn;
struct pg_result;

namespace vornsrv::postgres {

// A failed statement or connection. sqlstate is PostgreSQL's five-character
// code when the server sent one ("" for a connection that failed or broke).
struct DbError {
  std::string sqlstate;
  std::string message;
  bool lost = false;  // the connection is gone (or was never made)
  // The server did not answer within the wait (the connection was dropped
  // for it, so lost is set too).
  bool timedOut = false;

  // The server cannot be reached, went away, is shutting down or cancelled
  // the statement for its time-out: nothing was committed.
  bool Unavailable() const;
  // A serialization failure or deadlock: the transaction may be tried again.
  bool Retryable() const;
  bool UniqueViolation() const { return sqlstate == "23505"; }
};

template <class T = void>
using DbOut = std::expected<T, DbError>;

// A value given as bytea (bound in binary form), not as text.
struct Bytes {
  std::string_view data;
};
inline Bytes AsBytes(std::string_view s) { return Bytes{s}; }
inline Bytes AsBytes(const Digest& d) {
  return Bytes{std::string_view(reinterpret_cast<const char*>(d.data()), d.size())};
}

// The bound values of one statement ($1, $2, ... in order).
class Params {
 public:
  Params& Add(int64_t v);
  Params& Add(uint64_t v) { return Add(static_cast<int64_t>(v)); }
  Params& Add(int32_t v) { return Add(static_cast<int64_t>(v)); }
  Params& Add(uint32_t v) { return Add(static_cast<int64_t>(v)); }
  Params& Add(bool v) { return Add(static_cast<int64_t>(v ? 1 : 0)); }
  Params& Add(std::string_view text);
  Params& Add(const std::string& text) { return Add(std::string_view(text)); }
  Params& Add(const char* text) { return Add(std::string_view(text)); }
  Params& Add(Bytes bytes);
  Params& AddNull();

  struct Value {
    std::string bytes;  // copied, so that temporaries given to Run live long enough
    bool binary = false;
    bool null = false;
  };
  const std::vector<Value>& Values() const { return values_; }

 private:
  std::vector<Value> values_;
};

// The result of one statement; rows and columns count from 0.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* r);
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  int Count() const;
  bool Empty() const { return Count() == 0; }
  // Rows changed by an INSERT/UPDATE/DELETE without RETURNING.
  uint64_t Affected() const;
  // The command tag ("INSERT 0 1", "COMMIT", "ROLLBACK"...).
  std::string_view Command() const;
  bool IsNull(int row, int col) const;
  // An integer column (smallint, integer, bigint, boolean); 0 for NULL.
  int64_t Int(int row, int col) const;
  uint64_t UInt(int row, int col) const { return static_cast<uint64_t>(Int(row, col)); }
  // A text or bytea column's bytes; "" for NULL.
  std::string_view View(int row, int col) const;
  std::string Text(int row, int col) const { return std::string(View(row, col)); }

 private:
  friend class Conn;
  pg_result* r_ = nullptr;
};

// How a connection talks to its server.
struct ConnOptions {
  // Set on the server for every statement (statement_timeout, lock_timeout).
  int statementTimeoutMs = 30000;
  // The longest one call (the connect, a statement, its prepare, BEGIN,
  // COMMIT) waits for the server; past it the connection is dropped and the
  // call fails as lost. 0: statementTimeoutMs plus 5 s, so that the server's
  // own time-out answers first when the server is alive; the environment's
  // VORNSRV_DB_WAIT_MS (milliseconds) replaces that default, for tests that
  // freeze the database and for an operator who wants a shorter wait.
  int waitMs = 0;
};

// The wait for an answer that options give (see ConnOptions::waitMs), in
// milliseconds.
int WaitMsOf(const ConnOptions& options = {});

// One connection. A connection that broke is made again by the next Exec
// outside a transaction; BEGIN and reads are sent once more when they find
// it broken, a change never is (it may have been committed: the caller
// decides, through its transaction).
class Conn {
 public:
  // uri: a libpq connection string or URI; password: "" for libpq's own
  // (PGPASSFILE, PGPASSWORD). A 5-second connect time-out applies unless the
  // URI sets one (and the wait, when shorter).
  static DbOut<std::unique_ptr<Conn>> Open(std::string uri, std::string password, ConnOptions options = {});
  // A stand-in that never connects: every statement (BEGIN too) fails with
  // error, for a caller that holds no connection.
  static std::unique_ptr<Conn> Refusing(DbError error);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  DbOut<Rows> Exec(std::string_view sql, const Params& params = {});
  template <class... A>
  DbOut<Rows> Run(std::string_view sql, A&&... args) {
    Params p;
    (p.Add(std::forward<A>(args)), ...);
    return Exec(sql, p);
  }
  // Runs statements without parameters, several separated by ";" (schema).
  DbOut<void> Script(std::string_view sql);
  // The wait for an answer in effect, in milliseconds.
  int WaitMs() const { return waitMs_; }
  // Whether the connection is up (as far as libpq knows).
  bool Up() const;
  // The server's host and database names, for messages.
  std::string Host() const;
  std::string Database() const;
  // Inside a transaction block (BEGIN without COMMIT/ROLLBACK yet).
  bool InTransaction() const;
  // Fit to be handed to another user: up, outside any transaction (none
  // open on the server, no Tx open here) and with nothing in flight.
  bool Reusable() const;
  // For a connection that sat idle: whether the server ended it meanwhile
  // (a restart, an administrator, an idle time-out), told without waiting;
  // a connection found ended is dropped (Up() is false).
  bool EndedWhileIdle();

 private:
  Conn(std::string uri, std::string password, ConnOptions options);
  DbOut<void> Connect();
  DbOut<Rows> Exec(std::string_view sql, const Params& params, bool simple);
  // After a PQsend* call that returned sent: flushes the request and
  // collects its results within the wait (the last one, or the first that
  // failed). A server that does not answer in time loses the connection.
  DbOut<Rows> Await(bool sent);
  // Drops the connection (the server rolls back what it had open).
  void Drop();
  // Drops the connection: the error of a call the server left unanswered.
  DbError TimedOut(std::string_view what, int ms);
  // The error of a result that failed; nothing for a success.
  std::optional<DbError> Failure(const Rows& rows) const;

  friend class Tx;

  std::string uri_;
  std::string password_;  // kept for reconnecting; never logged
  int statementTimeoutMs_;
  int waitMs_;
  pg_conn* c_ = nullptr;
  // A Tx is open: a connection lost now is not made again until it ends, so
  // that the rest of a transaction never runs on its own.
  bool txOpen_ = false;
  // Statements with parameters are prepared once per connection (parsed and
  // planned once), named by their text; a bounded number of them.
  static constexpr size_t kMaxPrepared = 512;
  std::unordered_map<std::string, std::string> prepared_;
  // Set for a Refusing stand-in: the answer to every call.
  std::optional<DbError> refusal_;
  // The server sent a FATAL notice: it is ending the connection.
  bool endNotice_ = false;
};

// BEGIN now; ROLLBACK in the destructor unless Commit succeeded.
class Tx {
 public:
  static DbOut<Tx> Begin(Conn& c);
  Tx(Tx&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  DbOut<void> Commit();

 private:
  explicit Tx(Conn& c) : c_(&c) {}
  Conn* c_;
};

}  // namespace vornsrv::postgres
