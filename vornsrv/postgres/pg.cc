#include "vornsrv/postgres/pg.h"

#include <libpq-fe.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vornsrv::postgres {

bool DbError::Unavailable() const {
  if (lost) return true;
  // 08: connection exceptions; 57P01-57P05: the server shuts down or takes
  // no connections; 57014: a statement cancelled (its time-out); 53300: too
  // many connections; 25006: a read-only server (a replica after failover);
  // 55P03: a lock not granted within lock_timeout.
  return sqlstate.starts_with("08") || sqlstate.starts_with("57P") || sqlstate == "57014" || sqlstate == "53300" ||
         sqlstate == "25006" || sqlstate == "55P03";
}

bool DbError::Retryable() const { return sqlstate == "40001" || sqlstate == "40P01"; }

// ---- Params

Params& Params::Add(int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  values_.push_back({std::string(buf, end), false, false});
  return *this;
}

Params& Params::Add(std::string_view text) {
  values_.push_back({std::string(text), false, false});
  return *this;
}

Params& Params::Add(Bytes bytes) {
  values_.push_back({std::string(bytes.data), true, false});
  return *this;
}

Params& Params::AddNull() {
  values_.push_back({{}, false, true});
  return *this;
}

// ---- Rows

Rows::Rows(pg_result* r) : r_(r) {}
Rows::Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    if (r_) PQclear(r_);
    r_ = std::exchange(o.r_, nullptr);
  }
  return *this;
}
Rows::~Rows() {
  if (r_) PQclear(r_);
}

int Rows::Count() const { return r_ ? PQntuples(r_) : 0; }

uint64_t Rows::Affected() const {
  if (!r_) return 0;
  const char* n = PQcmdTuples(r_);
  uint64_t v = 0;
  std::from_chars(n, n + std::strlen(n), v);
  return v;
}

std::string_view Rows::Command() const { return r_ ? PQcmdStatus(r_) : ""; }

bool Rows::IsNull(int row, int col) const { return !r_ || PQgetisnull(r_, row, col); }

int64_t Rows::Int(int row, int col) const {
  if (IsNull(row, col)) return 0;
  auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col));
  int len = PQgetlength(r_, row, col);
  if (PQfformat(r_, col) == 0) {  // text (a statement run without binary results)
    int64_t v = 0;
    std::from_chars(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(p) + len, v);
    return v;
  }
  // Binary integers are big-endian two's complement of their width.
  uint64_t v = 0;
  for (int i = 0; i < len && i < 8; ++i) v = (v << 8) | p[i];
  if (len == 1) return static_cast<int8_t>(v);  // boolean
  if (len == 2) return static_cast<int16_t>(v);
  if (len == 4) return static_cast<int32_t>(v);
  return static_cast<int64_t>(v);
}

std::string_view Rows::View(int row, int col) const {
  if (IsNull(row, col)) return {};
  return {PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col))};
}

// ---- Conn

namespace {

using Clock = std::chrono::steady_clock;

DbError ConnError(pg_conn* c) {
  DbError e;
  e.lost = true;
  e.message = c ? PQerrorMessage(c) : "out of memory";
  while (!e.message.empty() && (e.message.back() == '\n' || e.message.back() == ' ')) e.message.pop_back();
  if (e.message.empty()) e.message = "connection to the database lost";
  return e;
}

}  // namespace

int WaitMsOf(const ConnOptions& o) {
  if (o.waitMs > 0) return o.waitMs;
  if (const char* env = std::getenv("VORNSRV_DB_WAIT_MS"); env && *env) {
    int v = 0;
    auto [end, ec] = std::from_chars(env, env + std::strlen(env), v);
    if (ec == std::errc() && *end == '\0' && v > 0) return v;
  }
  return o.statementTimeoutMs + 5000;
}

namespace {

enum class Ready { kYes, kLate, kFailed };

// Waits until fd is ready for events (or reports an error or hang-up, which
// libpq then reads) or the deadline passes.
Ready WaitFor(int fd, short events, Clock::time_point deadline) {
  if (fd < 0) return Ready::kFailed;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Ready::kLate;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (n > 0) return Ready::kYes;
    if (n < 0 && errno != EINTR) return Ready::kFailed;
  }
}

// The connect time-out the connection string asks for (seconds; 0: none).
int ConnectTimeoutOf(pg_conn* c) {
  int seconds = 0;
  if (PQconninfoOption* opts = PQconninfo(c)) {
    for (auto* o = opts; o->keyword; ++o)
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val) seconds = std::atoi(o->val);
    PQconninfoFree(opts);
  }
  return seconds;
}

}  // namespace

Conn::Conn(std::string uri, std::string password, ConnOptions options)
    : uri_(std::move(uri)), password_(std::move(password)), statementTimeoutMs_(options.statementTimeoutMs),
      waitMs_(WaitMsOf(options)) {}

Conn::~Conn() { Drop(); }

void Conn::Drop() {
  prepared_.clear();
  if (c_) PQfinish(c_);
  c_ = nullptr;
}

DbError Conn::TimedOut(std::string_view what, int ms) {
  Drop();
  DbError e;
  e.lost = true;
  e.timedOut = true;
  e.message = "the database did not " + std::string(what) + " within " + std::to_string(ms) + " ms";
  return e;
}

DbOut<std::unique_ptr<Conn>> Conn::Open(std::string uri, std::string password, ConnOptions options) {
  std::unique_ptr<Conn> c(new Conn(std::move(uri), std::move(password), options));
  if (auto ok = c->Connect(); !ok) return std::unexpected(ok.error());
  return c;
}

std::unique_ptr<Conn> Conn::Refusing(DbError error) {
  std::unique_ptr<Conn> c(new Conn("", "", ConnOptions{}));
  c->refusal_ = std::move(error);
  return c;
}

DbOut<void> Conn::Connect() {
  Drop();
  if (refusal_) return std::unexpected(*refusal_);
  // Keywords before dbname are defaults the URI may override; the password
  // comes after it, so that it is the one given here.
  std::vector<const char*> keys = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                                   "tcp_user_timeout", "dbname"};
  std::vector<const char*> vals = {"5", "10", "5", "3", "30000", uri_.c_str()};
  if (!password_.empty()) {
    keys.push_back("password");
    vals.push_back(password_.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  c_ = PQconnectStartParams(keys.data(), vals.data(), 1);
  if (!c_ || PQstatus(c_) == CONNECTION_BAD) {
    DbError e = ConnError(c_);
    Drop();
    return std::unexpected(std::move(e));
  }
  // libpq leaves connect_timeout to the caller of PQconnectPoll.
  int wait = waitMs_;
  if (int t = ConnectTimeoutOf(c_); t > 0) wait = std::min(wait, t * 1000);
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait);
  for (auto st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK;) {
    if (st == PGRES_POLLING_FAILED) {
      DbError e = ConnError(c_);
      Drop();
      return std::unexpected(std::move(e));
    }
    // The socket may change from one poll to the next (another address).
    Ready r = WaitFor(PQsocket(c_), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
    if (r == Ready::kLate) return std::unexpected(TimedOut("complete the connect", wait));
    if (r == Ready::kFailed) {
      DbError e = ConnError(c_);
      Drop();
      return std::unexpected(std::move(e));
    }
    st = PQconnectPoll(c_);
  }
  // Notices ("relation already exists, skipping") are not for the log. A
  // FATAL one is the server ending the connection while it was idle.
  endNotice_ = false;
  PQsetNoticeReceiver(
      c_,
      [](void* self, const pg_result* r) {
        const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (sev && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0))
          static_cast<Conn*>(self)->endNotice_ = true;
      },
      this);
  // Sending never blocks: a request the socket cannot take waits in Await,
  // within the wait.
  if (PQsetnonblocking(c_, 1) != 0) {
    DbError e = ConnError(c_);
    Drop();
    return std::unexpected(std::move(e));
  }
  // A stalled server (a lock held by a dead frontend, a full disk) becomes
  // an answer instead of a request that never ends.
  std::string set = "SET statement_timeout = " + std::to_string(statementTimeoutMs_) +
                    "; SET lock_timeout = " + std::to_string(statementTimeoutMs_) +
                    "; SET idle_in_transaction_session_timeout = " + std::to_string(2 * statementTimeoutMs_);
  auto r = Await(PQsendQuery(c_, set.c_str()) == 1);
  if (!r) {
    Drop();
    DbError e = r.error();
    e.lost = true;
    return std::unexpected(std::move(e));
  }
  return {};
}

DbOut<Rows> Conn::Await(bool sent) {
  if (!sent) {
    DbError e = ConnError(c_);
    e.lost = PQstatus(c_) != CONNECTION_OK;
    return std::unexpected(std::move(e));
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs_);
  for (;;) {
    int f = PQflush(c_);
    if (f == 0) break;
    if (f < 0) return std::unexpected(ConnError(c_));
    // The server may be sending while it reads: take that in too, or both
    // sides could wait on full buffers.
    Ready r = WaitFor(PQsocket(c_), POLLIN | POLLOUT, deadline);
    if (r == Ready::kLate) return std::unexpected(TimedOut("answer the request", waitMs_));
    if (r == Ready::kFailed || PQconsumeInput(c_) == 0) return std::unexpected(ConnError(c_));
  }
  Rows kept;
  for (;;) {
    while (PQisBusy(c_)) {
      Ready r = WaitFor(PQsocket(c_), POLLIN, deadline);
      if (r == Ready::kLate) return std::unexpected(TimedOut("answer the request", waitMs_));
      if (r == Ready::kFailed || PQconsumeInput(c_) == 0) {
        // What arrived before the break may still explain it.
        if (!PQisBusy(c_)) break;
        return std::unexpected(ConnError(c_));
      }
    }
    pg_result* r = PQgetResult(c_);
    if (!r) break;
    Rows got(r);
    // Like PQexec: the last result, unless one failed before it.
    if (!kept.r_ || !Failure(kept)) kept = std::move(got);
  }
  if (!kept.r_ && PQstatus(c_) != CONNECTION_OK) return std::unexpected(ConnError(c_));
  return kept;
}

bool Conn::Up() const { return c_ && PQstatus(c_) == CONNECTION_OK; }

std::string Conn::Host() const {
  const char* h = c_ ? PQhost(c_) : nullptr;
  return h ? h : "";
}

std::string Conn::Database() const {
  const char* d = c_ ? PQdb(c_) : nullptr;
  return d ? d : "";
}

bool Conn::InTransaction() const {
  if (!c_) return false;
  auto s = PQtransactionStatus(c_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

bool Conn::Reusable() const {
  return Up() && !txOpen_ && PQtransactionStatus(c_) == PQTRANS_IDLE && !PQisBusy(c_);
}

bool Conn::EndedWhileIdle() {
  if (!Up()) return true;
  // A server sends an idle connection nothing unasked but the message that
  // it ends it (then the end of the stream, which may come a moment later)
  // or, rarely, a changed parameter or TLS housekeeping, which are read and
  // kept.
  pollfd p{PQsocket(c_), POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return false;
  bool ended = PQconsumeInput(c_) == 0 || PQstatus(c_) != CONNECTION_OK;
  if (!ended) {
    (void)PQisBusy(c_);  // parses what came, handing a FATAL message to the notice receiver
    ended = endNotice_ || PQstatus(c_) != CONNECTION_OK;
  }
  if (ended) Drop();
  return ended;
}

DbOut<void> Conn::Script(std::string_view sql) {
  if (auto r = Exec(sql, {}, true); !r) return std::unexpected(r.error());
  return {};
}

DbOut<Rows> Conn::Exec(std::string_view sql, const Params& params) {
  auto r = Exec(sql, params, false);
  // A connection the server ended while it was idle (a restart, a failover)
  // shows only when the next statement fails. Outside a transaction, a
  // statement that changes nothing (BEGIN, a read: SELECT or a recursive
  // query) is sent once more on a new connection; a change is not, since it
  // may have been committed. One the server left unanswered is not either:
  // the server is there but silent, and the caller is owed an answer soon.
  if (!r && r.error().lost && !r.error().timedOut && !txOpen_ &&
      (sql == "BEGIN" || sql.starts_with("SELECT ") || sql.starts_with("WITH RECURSIVE ")))
    r = Exec(sql, params, false);
  return r;
}

DbOut<Rows> Conn::Exec(std::string_view sql, const Params& params, bool simple) {
  if (refusal_) return std::unexpected(*refusal_);
  if (!Up()) {
    // A connection lost inside a transaction lost the transaction too: the
    // caller's Tx fails on its next statement rather than going on in a new
    // one. Outside a transaction, make it again.
    if (txOpen_) return std::unexpected(DbError{"", "connection to the database lost", true});
    if (auto ok = Connect(); !ok) return std::unexpected(ok.error());
  }
  const auto& v = params.Values();
  std::vector<const char*> ptrs(v.size());
  std::vector<int> lengths(v.size()), formats(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    ptrs[i] = v[i].null ? nullptr : v[i].bytes.data();
    lengths[i] = static_cast<int>(v[i].bytes.size());
    formats[i] = v[i].binary ? 1 : 0;
  }
  std::string text(sql);
  DbOut<Rows> r;
  if (simple) {
    r = Await(PQsendQuery(c_, text.c_str()) == 1);
  } else {
    const std::string* name = nullptr;
    if (!v.empty()) {
      if (auto it = prepared_.find(text); it != prepared_.end()) {
        name = &it->second;
      } else if (prepared_.size() < kMaxPrepared) {
        std::string n = "v" + std::to_string(prepared_.size());
        auto made = Await(PQsendPrepare(c_, n.c_str(), text.c_str(), static_cast<int>(v.size()), nullptr) == 1);
        if (!made) return std::unexpected(made.error());
        if (auto e = Failure(*made); e) return std::unexpected(std::move(*e));
        name = &prepared_.emplace(text, std::move(n)).first->second;
      }
    }
    int n = static_cast<int>(v.size());
    int sent = name ? PQsendQueryPrepared(c_, name->c_str(), n, ptrs.data(), lengths.data(), formats.data(), 1)
                    : PQsendQueryParams(c_, text.c_str(), n, nullptr, ptrs.data(), lengths.data(), formats.data(), 1);
    r = Await(sent == 1);
  }
  if (!r) return r;
  if (auto e = Failure(*r); e) return std::unexpected(std::move(*e));
  return r;
}

std::optional<DbError> Conn::Failure(const Rows& rows) const {
  pg_result* r = rows.r_;
  auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return std::nullopt;
  DbError e;
  if (r) {
    const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (code) e.sqlstate = code;
    const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    e.message = msg ? msg : PQresultErrorMessage(r);
  }
  if (PQstatus(c_) != CONNECTION_OK) {
    e.lost = true;
    if (e.message.empty()) e.message = ConnError(c_).message;
  }
  if (e.message.empty()) e.message = "statement failed";
  return e;
}

// ---- Tx

DbOut<Tx> Tx::Begin(Conn& c) {
  if (c.txOpen_) return std::unexpected(DbError{"25001", "a transaction is already open", false});
  if (auto r = c.Exec("BEGIN"); !r) return std::unexpected(r.error());
  c.txOpen_ = true;
  return Tx(c);
}

Tx::~Tx() {
  if (!c_) return;
  if (c_->Up() && c_->InTransaction()) (void)c_->Exec("ROLLBACK");
  c_->txOpen_ = false;
}

DbOut<void> Tx::Commit() {
  Conn* c = std::exchange(c_, nullptr);
  auto r = c->Exec("COMMIT");
  // COMMIT of a transaction that failed answers ROLLBACK, not an error.
  if (r && (r->Command() != "COMMIT" || c->InTransaction()))
    r = std::unexpected(DbError{"25P02", "transaction rolled back", false});
  if (c->Up() && c->InTransaction()) (void)c->Exec("ROLLBACK");
  c->txOpen_ = false;
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace vornsrv::postgres
