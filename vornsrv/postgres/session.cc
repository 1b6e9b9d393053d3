#include "vornsrv/postgres/session.h"

#include "tovellib/log.h"
#include "vornsrv/path.h"

namespace vornsrv::postgres {

std::unexpected<Code> Session::Fail(const DbError& e) {
  if (e.Retryable()) {
    retry_ = true;
    VLOG("storage: database: {} (to be tried again)", e.message);
    return Err(kRefuseUnavailable);
  }
  VLOG("storage: database: {}{}{}", e.message, e.sqlstate.empty() ? "" : " sqlstate ", e.sqlstate);
  if (e.Unavailable()) return Err(kRefuseUnavailable);
  return Err(writing_ ? kRefuseStorage : kEIO);
}

Out<void> Session::LockAccount(uint64_t acc) {
  auto r = conn_->Run("SELECT id FROM accounts WHERE id=$1::bigint FOR UPDATE", acc);
  if (!r) return Fail(r.error());
  if (r->Empty()) return Err(kENOENT);
  return {};
}

Out<Format> Session::AccountFormat(uint64_t acc) {
  auto r = conn_->Run("SELECT format FROM accounts WHERE id=$1::bigint", acc);
  if (!r) return Fail(r.error());
  if (r->Empty()) return Err(kENOENT);
  auto f = FormatOf(r->Int(0, 0));
  if (!f) {
    // Data of a format this server does not know cannot be measured, so
    // nothing of the account is served.
    VLOG("storage: account {} has an unknown content format", acc);
    return Err(writing_ ? kRefuseStorage : kEIO);
  }
  return *f;
}

Out<void> Session::Charge(uint64_t acc, int64_t delta) {
  if (delta == 0) return {};
  auto r = conn_->Run("UPDATE accounts SET used=GREATEST(0, used+$1::bigint) WHERE id=$2::bigint RETURNING quota, used",
                      delta, acc);
  if (!r) return Fail(r.error());
  if (!r->Empty() && delta > 0 && r->Int(0, 0) > 0 && r->Int(0, 1) > r->Int(0, 0)) return Err(kRefuseQuota);
  return {};
}

Attr Session::ReadAttr(const Rows& q, int row, int c) {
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
  static const std::string sql =
      std::string("SELECT ") + kAttrColumns + " FROM nodes WHERE inode=$1::bigint AND acc_id=$2::bigint";
  auto r = conn_->Run(sql, inode, acc);
  if (!r) return Fail(r.error());
  if (r->Empty()) return Err(kENOENT);
  return ReadAttr(*r, 0);
}

Out<Attr> Session::LoadFile(uint64_t acc, uint64_t inode) {
  auto a = LoadAttr(acc, inode);
  if (a && a->IsDir()) return Err(kEISDIR);
  return a;
}

Out<uint64_t> Session::RootOf(uint64_t acc) {
  auto r = conn_->Run("SELECT root FROM accounts WHERE id=$1::bigint", acc);
  if (!r) return Fail(r.error());
  if (r->Empty()) return Err(kENOENT);
  return r->UInt(0, 0);
}

Out<Resolved> Session::Resolve(uint64_t acc, std::string_view path) {
  auto parts = SplitPath(path);
  if (!parts) return Err(parts.error());
  auto root = RootOf(acc);
  if (!root) return Err(root.error());
  Resolved res;
  if (parts->empty()) {
    auto a = LoadAttr(acc, *root);
    if (!a) return Err(a.error());
    res.attr = *a;
    return res;
  }
  static const std::string sql = std::string("SELECT ") + kAttrColumns +
                                 " FROM nodes WHERE acc_id=$1::bigint AND parent=$2::bigint AND name=$3::bytea";
  uint64_t dir = *root;
  for (size_t i = 0; i < parts->size(); ++i) {
    auto r = conn_->Run(sql, acc, dir, AsBytes((*parts)[i]));
    if (!r) return Fail(r.error());
    std::optional<Attr> child;
    if (!r->Empty()) child = ReadAttr(*r, 0);
    if (i + 1 == parts->size()) {
      res.parent = dir;
      res.name = (*parts)[i];
      res.attr = child;
      return res;
    }
    if (!child) return Err(kENOENT);
    if (!child->IsDir()) return Err(kENOTDIR);
    dir = child->inode;
  }
  return res;
}

Out<Attr> Session::Existing(uint64_t acc, std::string_view path) {
  auto r = Resolve(acc, path);
  if (!r) return Err(r.error());
  if (!r->attr) return Err(kENOENT);
  return *r->attr;
}

}  // namespace vornsrv::postgres
