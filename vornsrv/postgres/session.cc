/*
 * Gives the store's parts a connection, maps database errors to result codes and looks up accounts
 * and nodes. Hold borrows a pool connection into lease_, Db hands it to every statement, and the
 * last Held to go returns it. Failed statements pass through RefusalOf, which reads writing_ and
 * sets retry_, the two flags through which it works with Transact. LockAccount belongs at the
 * start of a change's transaction, before lookups such as Resolve whose result the change relies
 * on.
 */
#include "vornsrv/postgres/session.h"

#include <vector>

#include "tovellib/log.h"
#include "vornsrv/path.h"

namespace vornsrv::postgres {

Session::Session(std::shared_ptr<ConnPool> pool)
    : pool_(std::move(pool)),
      unheld_(Conn::Refusing(DbError{"", "no database connection held for the statement", true})) {}

Session::~Session() = default;

// The order matters: a session with its own connection never gets as far as unheld_, which its
// constructor leaves null.
Conn& Session::Db() {
  if (conn_) return *conn_;
  if (lease_) return **lease_;
  return *unheld_;
}

Out<Session::Held> Session::Hold() {
  if (!conn_ && !lease_) {
    auto lease = pool_->Borrow();
    if (!lease) return RefusalOf(lease.error());
    lease_.emplace(std::move(*lease));
  }
  // Counted only once a connection is there, so a failed borrow leaves holds_ as it was.
  ++holds_;
  return Held(this);
}

Session::Held::~Held() {
  // A moved-from Held has a null s_ and does not count. A Transact inside a held call takes holds_
  // from 1 to 2 and back to 1, so the lease stays until the outer Held goes.
  if (s_ && --s_->holds_ == 0) s_->lease_.reset();
}

std::unexpected<Code> Session::RefusalOf(const DbError& e) {
  if (e.Retryable()) {
    // Transact reads this flag after the try. A retryable error that is turned into a code without
    // coming through here is not tried again.
    retry_ = true;
    VLOG("storage: database: {} (to be tried again)", e.message);
    return Err(refusal::kUnavailable);
  }
  VLOG("storage: database: {}{}{}", e.message, e.sqlstate.empty() ? "" : " sqlstate ", e.sqlstate);
  if (e.Unavailable()) return Err(refusal::kUnavailable);
  return Err(writing_ ? refusal::kStorage : kEIO);
}

Out<void> Session::LockAccount(uint64_t acc) {
  // PostgreSQL keeps a row lock until the transaction ends, so this protects later statements only
  // inside an open transaction.
  auto r = Db().Run("SELECT id FROM accounts WHERE id=$1::bigint FOR UPDATE", acc);
  if (!r) return RefusalOf(r.error());
  if (r->Empty()) return Err(kENOENT);
  return {};
}

Out<Format> Session::AccountFormat(uint64_t acc) {
  auto r = Db().Run("SELECT format FROM accounts WHERE id=$1::bigint", acc);
  if (!r) return RefusalOf(r.error());
  if (r->Empty()) return Err(kENOENT);
  auto f = FormatOf(r->Int(0, 0));
  if (!f) {
    // Data of a format this server does not know cannot be measured, so
    // nothing of the account is served.
    VLOG("storage: account {} has an unknown content format", acc);
    return Err(writing_ ? refusal::kStorage : kEIO);
  }
  return *f;
}

Out<void> Session::Charge(uint64_t acc, int64_t delta) {
  if (delta == 0) return {};
  auto r = Db().Run("UPDATE accounts SET used=GREATEST(0, used+$1::bigint) WHERE id=$2::bigint RETURNING quota, used",
                      delta, acc);
  if (!r) return RefusalOf(r.error());
  // The UPDATE has already run and returns the new use. With quota 100 and used 90, a delta of 20
  // gives 110 and kQuota, and the caller's rollback takes it back; a delta of 10 just fits.
  // Shrinking passes even while still above the quota.
  if (!r->Empty() && delta > 0 && r->Int(0, 0) > 0 && r->Int(0, 1) > r->Int(0, 0)) return Err(refusal::kQuota);
  return {};
}

Attr Session::ReadAttr(const Rows& q, int row, int c) {
  // Columns are read by position, so a change to kAttrColumns must be matched here. Resolve passes
  // 1 for c because depth comes first in its rows.
  Attr a;
  a.inode = q.UInt(row, c);
  a.mode = static_cast<uint32_t>(q.Int(row, c + 1));
  a.flags = static_cast<uint32_t>(q.Int(row, c + 2));
  a.size = q.UInt(row, c + 3);
  a.numBlks = q.UInt(row, c + 4);
  a.atime = {q.Int(row, c + 5), static_cast<int32_t>(q.Int(row, c + 6))};
  a.mtime = {q.Int(row, c + 7), static_cast<int32_t>(q.Int(row, c + 8))};
  a.ctime = {q.Int(row, c + 9), static_cast<int32_t>(q.Int(row, c + 10))};
  a.btime = {q.Int(row, c + 11), static_cast<int32_t>(q.Int(row, c + 12))};
  a.xattrs = static_cast<uint32_t>(q.Int(row, c + 13));
  return a;
}

Out<Attr> Session::LoadAttr(uint64_t acc, uint64_t inode) {
  // Matching acc_id as well makes an inode of another account answer kENOENT.
  static const std::string sql =
      std::string("SELECT ") + kAttrColumns + " FROM nodes WHERE inode=$1::bigint AND acc_id=$2::bigint";
  auto r = Db().Run(sql, inode, acc);
  if (!r) return RefusalOf(r.error());
  if (r->Empty()) return Err(kENOENT);
  return ReadAttr(*r, 0);
}

Out<Attr> Session::LoadFile(uint64_t acc, uint64_t inode) {
  auto a = LoadAttr(acc, inode);
  if (a && a->IsDir()) return Err(kEISDIR);
  return a;
}

Out<uint64_t> Session::RootOf(uint64_t acc) {
  auto r = Db().Run("SELECT root FROM accounts WHERE id=$1::bigint", acc);
  if (!r) return RefusalOf(r.error());
  if (r->Empty()) return Err(kENOENT);
  return r->UInt(0, 0);
}

namespace {

// kAttrColumns of the table named n.
std::string NodeColumns() {
  // Turns "inode, mode" into "n.inode, n.mode". The recursive join needs the prefix because walk
  // has columns of the same names.
  std::string out, cols = kAttrColumns;
  size_t at = 0;
  while (at < cols.size()) {
    size_t comma = cols.find(',', at);
    if (comma == std::string::npos) comma = cols.size();
    size_t b = cols.find_first_not_of(' ', at);
    if (!out.empty()) out += ", ";
    out += "n." + cols.substr(b, comma - b);
    at = comma + 1;
  }
  return out;
}

// The components as a bytea[] literal: {"\\x6162",...}.
std::string ByteaArray(const std::vector<std::string_view>& parts) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "{";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    // Writes two backslashes: the array parser strips one, which leaves \x6162 for the bytea
    // parser. Hex digits need no quoting, so a name may hold any bytes.
    out += "\"\\\\x";
    for (unsigned char c : parts[i]) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace

Out<Resolved> Session::Resolve(uint64_t acc, std::string_view path) {
  auto parts = SplitPath(path);
  if (!parts) return Err(parts.error());
  // One round trip: the root and every component that exists, as far as
  // the walk goes (it stops at a missing component or a non-directory).
  static const std::string sql = [] {
    // Depth 0 is the root, and SQL arrays count from 1, so the row at depth d looks for component
    // d+1. The mode test lets only directories be walked into.
    std::string cols = NodeColumns();
    return "WITH RECURSIVE walk AS ("
           "SELECT 0 AS depth, " + cols + " FROM nodes n "
           "WHERE n.inode=(SELECT root FROM accounts WHERE id=$1::bigint) AND n.acc_id=$1::bigint "
           "UNION ALL "
           "SELECT w.depth+1, " + cols + " FROM walk w JOIN nodes n ON n.acc_id=$1::bigint AND n.parent=w.inode "
           "AND n.name=($2::bytea[])[w.depth+1] WHERE w.depth < $3::integer AND (w.mode & 61440) = 16384) "
           "SELECT depth, " + std::string(kAttrColumns) + " FROM walk ORDER BY depth";
  }();
  auto k = static_cast<int>(parts->size());
  auto r = Db().Run(sql, acc, ByteaArray(*parts), int64_t{k});
  if (!r) return RefusalOf(r.error());
  if (r->Empty()) return Err(kENOENT);  // no such account
  int m = r->Count() - 1;                // the deepest component found
  Attr deepest = ReadAttr(*r, m, 1);
  Resolved res;
  // Every component was found. The parent is the row one step up; for the root itself k is 0, and
  // parent and name keep their defaults.
  if (m == k) {
    res.attr = deepest;
    if (k > 0) {
      res.parent = r->UInt(k - 1, 1);
      res.name = parts->back();
    }
    return res;
  }
  // For /a/b/c, k is 3. If a is a file the walk ends there with kENOTDIR; if only directory a
  // exists, m is 1 and the missing b gives kENOENT. If a and b are directories, m is 2 and only c
  // is missing, so b becomes the parent and attr stays empty.
  if (!deepest.IsDir()) return Err(kENOTDIR);
  if (m + 1 < k) return Err(kENOENT);
  res.parent = deepest.inode;
  res.name = parts->back();
  return res;
}

Out<Attr> Session::Existing(uint64_t acc, std::string_view path) {
  auto r = Resolve(acc, path);
  if (!r) return Err(r.error());
  if (!r->attr) return Err(kENOENT);
  return *r->attr;
}

}  // namespace vornsrv::postgres
