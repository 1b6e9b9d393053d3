/*
 * Keeps the accounts' directory trees in the nodes and xattrs tables, where a node is a row found
 * by its parent's inode and its name. Changes run inside Session::Transact and begin by locking
 * the account; they then look up the path, check, write, adjust the charge where sizes change, and
 * record the expected reply. A refusal at any step is returned from the try, which undoes what it
 * wrote. Reads take no lock. Changes that can delete a file go through Dropping, which settles the
 * block data once the transaction's outcome is known.
 */
#include "vornsrv/postgres/tree.h"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

#include "tovellib/crypt/crypt.h"
#include "vornsrv/rename_rules.h"

namespace vornsrv::postgres {

// Adds the row and returns the inode number the database gave it, with all four timestamps set to
// t. It neither looks for an existing name nor charges the account; NewNode does both around it.
Out<uint64_t> InsertNode(Session& s, uint64_t acc, uint64_t parent, std::string_view name, uint32_t mode, Time t) {
  std::array<uint8_t, 16> fuuid{};
  // A failing random source is refused here, so the zeros in fuuid are not stored.
  if (auto r = tovel::crypt::RandomBytes(fuuid); !r) return Err(refusal::kStorage);
  auto r = s.Db().Run(
      "INSERT INTO nodes(acc_id, parent, name, mode, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, "
      "btime_s, btime_ns, fuuid) VALUES($1::bigint, $2::bigint, $3::bytea, $4::bigint, $5::bigint, $6::integer, "
      "$5::bigint, $6::integer, $5::bigint, $6::integer, $5::bigint, $6::integer, $7::bytea) RETURNING inode",
      acc, parent, AsBytes(name), mode, t.sec, t.nsec,
      AsBytes(std::string_view(reinterpret_cast<const char*>(fuuid.data()), fuuid.size())));
  if (!r) return s.RefusalOf(r.error());
  return r->UInt(0, 0);
}

// Runs a change that may drop block data. Settle gets the final result after Transact has
// returned, on success and on failure, because only then is it known whether the rows that used
// the data are gone.
template <class F>
Out<void> PgTree::Dropping(F&& once) {
  ObjectChanges changes;
  auto r = s_.Transact([&]() -> Out<void> {
    // Transact may run this several times, and what a rolled-back try listed must not be counted
    // for the next one.
    changes.NewTry();
    return once(changes);
  });
  blocks_.Settle(changes, r);
  return r;
}

Out<uint64_t> PgTree::NewNode(uint64_t acc, std::string_view path, uint32_t mode, Time now) {
  uint32_t type = mode & kTypeMask;
  if (type == 0) type = kTypeFile;  // mknod(2) reads a type of 0 as a regular file
  // 0644 alone passes as a regular file, while 0x1000 | 0644, a fifo, is refused before any lock
  // is taken.
  if (type != kTypeFile && type != kTypeDir && type != kTypeLink) return Err(kEPERM);
  return s_.Transact([&]() -> Out<uint64_t> {
    // Comes before the lookup, so that no other change holding to this lock can take the name or
    // the room in between. Of two frontends making /f, the second waits here, then finds the node
    // and answers kEEXIST.
    if (auto l = s_.LockAccount(acc); !l) return Err(l.error());
    auto r = s_.Resolve(acc, path);
    if (!r) return Err(r.error());
    if (r->attr) return Err(kEEXIST);
    // 07777 keeps the permission, setuid, setgid and sticky bits; the type comes from the checked
    // value above.
    auto inode = InsertNode(s_, acc, r->parent, r->name, type | (mode & 07777), now);
    if (!inode) return Err(inode.error());
    // The row is already in, but a refusal for quota ends the try and takes it out again.
    if (auto q = s_.Charge(acc, static_cast<int64_t>(kNodeCharge)); !q) return Err(q.error());
    if (auto t = TouchDir(r->parent, now); !t) return Err(t.error());
    // Recorded in the same transaction as the node, so the two are kept or lost together.
    if (auto e = replies_.RecordExpected(*inode); !e) return Err(e.error());
    return *inode;
  });
}

Out<void> PgTree::RemoveNode(uint64_t acc, std::string_view path, bool dir, Time now) {
  return Dropping([&](ObjectChanges& changes) -> Out<void> {
    if (auto l = s_.LockAccount(acc); !l) return Err(l.error());
    auto r = s_.Resolve(acc, path);
    if (!r) return Err(r.error());
    if (!r->attr) return Err(kENOENT);
    if (r->parent == 0) return Err(kEPERM);  // the root stays
    if (dir && !r->attr->IsDir()) return Err(kENOTDIR);
    if (!dir && r->attr->IsDir()) return Err(kEISDIR);
    if (auto d = DeleteNode(acc, *r->attr, changes); !d) return Err(d.error());
    if (auto t = TouchDir(r->parent, now); !t) return t;
    // NewNode records its inode here; a removal has none to give.
    return replies_.RecordExpected(0);
  });
}

// Opening keeps no state in the database: the answer is the inode number, and later calls look the
// node up again.
Out<uint64_t> PgTree::OpenNode(uint64_t acc, std::string_view path, bool dir) {
  auto r = s_.Resolve(acc, path);
  if (!r) return Err(r.error());
  if (!r->attr) return Err(kENOENT);
  if (dir && !r->attr->IsDir()) return Err(kENOTDIR);
  if (!dir && r->attr->IsDir()) return Err(kEISDIR);
  return r->attr->inode;
}

// Answers the directory's own attributes, read before the first page, also when visit stops the
// listing early. Each page is a statement of its own, so entries made or moved meanwhile may or
// may not be seen.
Out<Attr> PgTree::Readdir(uint64_t acc, uint64_t inode, ListOrder order, uint64_t after,
                          const EntryVisitor& visit) {
  auto a = s_.LoadAttr(acc, inode);
  if (!a) return Err(a.error());
  if (!a->IsDir()) return Err(kENOTDIR);
  // Names are bytea: ordered by their bytes. Read in pages, so that a huge
  // directory neither arrives in one result nor holds a cursor open.
  constexpr int kPage = 1000;
  // A page starts strictly after the last row of the one before. By id, $3 moves on from page to
  // page. By name, $4 moves on, while $3 keeps the caller's after as a plain filter.
  const std::string sql = std::string("SELECT name, ") + kAttrColumns +
                          " FROM nodes WHERE acc_id=$1::bigint AND parent=$2::bigint AND " +
                          (order == ListOrder::ByName ? "inode>$3::bigint AND ($4::bytea IS NULL OR name>$4::bytea) ORDER BY name"
                                                      : "inode>$3::bigint ORDER BY inode") +
                          " LIMIT " + std::to_string(kPage);
  // The column is a signed bigint: a larger value is cut to its maximum, which no inode exceeds,
  // so the listing is empty.
  uint64_t afterId = std::min<uint64_t>(after, INT64_MAX);
  std::optional<std::string> afterName;  // none on the first page
  Entry e;
  for (;;) {
    Params p;
    p.Add(acc).Add(inode).Add(afterId);
    // Only the query by name has a $4, so the other order must not add a fourth parameter.
    if (order == ListOrder::ByName) afterName ? p.Add(AsBytes(*afterName)) : p.AddNull();
    auto rows = s_.Db().Exec(sql, p);
    if (!rows) return s_.RefusalOf(rows.error());
    int n = rows->Count();
    for (int i = 0; i < n; ++i) {
      e.name = rows->Text(i, 0);
      e.attr = Session::ReadAttr(*rows, i, 1);
      if (!visit(e)) return *a;
    }
    // A short page is the last: 2500 entries come as 1000, 1000 and 500. With exactly 1000 a
    // second, empty page is read.
    if (n < kPage) break;
    if (order == ListOrder::ByName) {
      afterName = rows->Text(n - 1, 0);
    } else {
      afterId = rows->UInt(n - 1, 1);
    }
  }
  return *a;
}

Out<Attr> PgTree::StatPath(uint64_t acc, std::string_view path) { return s_.Existing(acc, path); }

Out<Attr> PgTree::StatInode(uint64_t acc, uint64_t inode) { return s_.LoadAttr(acc, inode); }

// Moves a node by giving its row a new parent and name. Children refer to their parent by inode,
// so a whole subtree moves with this one row.
Out<void> PgTree::Rename(uint64_t acc, std::string_view oldPath, std::string_view newPath, Time now) {
  return Dropping([&](ObjectChanges& changes) -> Out<void> {
    auto& db = s_.Db();
    if (auto l = s_.LockAccount(acc); !l) return Err(l.error());
    auto from = s_.Resolve(acc, oldPath);
    if (!from) return Err(from.error());
    if (!from->attr) return Err(kENOENT);
    auto to = s_.Resolve(acc, newPath);
    if (!to) return Err(to.error());
    // Hands RenameAllowed the parent of a node, so it can follow the target's ancestors: for /d to
    // /d/e/in, asking about e gives d. A row that isn't found answers 0, which is also the root's
    // parent.
    auto go = RenameAllowed(*from, *to, [&](uint64_t inode) -> Out<uint64_t> {
      auto p = db.Run("SELECT parent FROM nodes WHERE inode=$1::bigint", inode);
      if (!p) return s_.RefusalOf(p.error());
      return p->Empty() ? 0 : p->UInt(0, 0);
    });
    if (!go) return Err(go.error());
    // Allowed, but with nothing to move: the call succeeds, with no time changed and no reply
    // recorded.
    if (!*go) return {};
    const Attr& src = *from->attr;
    // The target goes first, so that two rows don't hold one name. Its charge is given back, and a
    // directory with entries is refused with kENOTEMPTY.
    if (to->attr)
      if (auto d = DeleteNode(acc, *to->attr, changes); !d) return Err(d.error());
    auto mv = db.Run(
        "UPDATE nodes SET parent=$1::bigint, name=$2::bytea, ctime_s=$3::bigint, ctime_ns=$4::integer "
        "WHERE inode=$5::bigint",
        to->parent, AsBytes(to->name), now.sec, now.nsec, src.inode);
    if (!mv) return s_.RefusalOf(mv.error());
    if (auto t = TouchDir(from->parent, now); !t) return Err(t.error());
    // A move within one directory has already touched it above.
    if (to->parent != from->parent)
      if (auto t = TouchDir(to->parent, now); !t) return Err(t.error());
    return replies_.RecordExpected(0);
  });
}

Out<void> PgTree::ChangeAttr(uint64_t acc, std::string_view path, const AttrChange& c, Time now) {
  return s_.Transact([&]() -> Out<void> {
    if (auto l = s_.LockAccount(acc); !l) return Err(l.error());
    auto a = s_.Existing(acc, path);
    if (!a) return Err(a.error());
    // All the columns are written back whatever the kind of change. The account lock, taken before
    // the read, keeps another change from being overwritten with old values.
    const Attr n = Changed(*a, c, now);
    auto r = s_.Db().Run(
        "UPDATE nodes SET mode=$1::bigint, flags=$2::bigint, atime_s=$3::bigint, atime_ns=$4::integer, "
        "mtime_s=$5::bigint, mtime_ns=$6::integer, ctime_s=$7::bigint, ctime_ns=$8::integer, btime_s=$9::bigint, "
        "btime_ns=$10::integer WHERE inode=$11::bigint",
        n.mode, n.flags, n.atime.sec, n.atime.nsec, n.mtime.sec, n.mtime.nsec, n.ctime.sec, n.ctime.nsec, n.btime.sec,
        n.btime.nsec, n.inode);
    if (!r) return s_.RefusalOf(r.error());
    return replies_.RecordExpected(0);
  });
}

Out<void> PgTree::SetXattr(uint64_t acc, std::string_view path, std::string_view name, std::string_view value,
                           XattrMode mode, Time now) {
  return s_.Transact([&]() -> Out<void> {
    auto& db = s_.Db();
    if (auto l = s_.LockAccount(acc); !l) return Err(l.error());
    auto a = s_.Existing(acc, path);
    if (!a) return Err(a.error());
    auto format = s_.AccountFormat(acc);
    if (!format) return Err(format.error());
    if (name.size() > MaxXattrName(*format)) return Err(kENAMETOOLONG);
    if (value.size() > MaxXattrValue(*format)) return Err(refusal::kOutOfRange);
    // A NULL value counts as 0 bytes, while no row means that the attribute doesn't exist; has
    // relies on that difference.
    auto old = db.Run("SELECT COALESCE(octet_length(value), 0) FROM xattrs WHERE inode=$1::bigint AND name=$2::bytea",
                      a->inode, AsBytes(name));
    if (!old) return s_.RefusalOf(old.error());
    bool has = !old->Empty();
    if (mode == XattrMode::CreateOnly && has) return Err(kEEXIST);
    if (mode == XattrMode::ReplaceOnly && !has) return Err(kENOATTR);
    // A replacement pays only the difference. With a 6-byte name, going from 100 bytes to 40 gives
    // 46 - 106 = -60, which frees room.
    int64_t delta = static_cast<int64_t>(name.size() + value.size()) -
                    (has ? static_cast<int64_t>(name.size()) + old->Int(0, 0) : 0);
    if (auto q = s_.Charge(acc, delta); !q) return Err(q.error());
    // One statement serves for creating and replacing, as mode was checked above.
    auto put = db.Run(
        "INSERT INTO xattrs(inode, name, value) VALUES($1::bigint, $2::bytea, $3::bytea) "
        "ON CONFLICT(inode, name) DO UPDATE SET value=EXCLUDED.value",
        a->inode, AsBytes(name), AsBytes(value));
    if (!put) return s_.RefusalOf(put.error());
    // The count grows only for a new name, but ctime moves in both cases.
    if (auto t = XattrsChanged(a->inode, has ? 0 : 1, now); !t) return t;
    return replies_.RecordExpected(0);
  });
}

Out<std::string> PgTree::GetXattr(uint64_t acc, std::string_view path, std::string_view name) {
  auto a = s_.Existing(acc, path);
  if (!a) return Err(a.error());
  auto r = s_.Db().Run("SELECT value FROM xattrs WHERE inode=$1::bigint AND name=$2::bytea", a->inode, AsBytes(name));
  if (!r) return s_.RefusalOf(r.error());
  // The path exists by now, so this refusal is about the attribute alone.
  if (r->Empty()) return Err(kENOATTR);
  return r->Text(0, 0);
}

Out<void> PgTree::RemoveXattr(uint64_t acc, std::string_view path, std::string_view name, Time now) {
  return s_.Transact([&]() -> Out<void> {
    if (auto l = s_.LockAccount(acc); !l) return Err(l.error());
    auto a = s_.Existing(acc, path);
    if (!a) return Err(a.error());
    // Deletes and learns the size in one statement; no returned row means there was no such
    // attribute.
    auto del = s_.Db().Run(
        "DELETE FROM xattrs WHERE inode=$1::bigint AND name=$2::bytea RETURNING COALESCE(octet_length(value), 0)",
        a->inode, AsBytes(name));
    if (!del) return s_.RefusalOf(del.error());
    if (del->Empty()) return Err(kENOATTR);
    // Gives back name and value together: 6 and 12 bytes make a charge of -18.
    if (auto q = s_.Charge(acc, -static_cast<int64_t>(name.size()) - del->Int(0, 0)); !q) return Err(q.error());
    if (auto t = XattrsChanged(a->inode, -1, now); !t) return t;
    return replies_.RecordExpected(0);
  });
}

Out<std::vector<std::string>> PgTree::ListXattr(uint64_t acc, std::string_view path) {
  auto a = s_.Existing(acc, path);
  if (!a) return Err(a.error());
  auto r = s_.Db().Run("SELECT name FROM xattrs WHERE inode=$1::bigint ORDER BY name", a->inode);
  if (!r) return s_.RefusalOf(r.error());
  std::vector<std::string> names;
  names.reserve(r->Count());
  for (int i = 0; i < r->Count(); ++i) names.push_back(r->Text(i, 0));
  return names;
}

// Deletes a node and gives back all it was charged for: the node itself, a file's blocks, and its
// xattrs. The caller must be in a transaction with the account locked, and touches the parent
// directory itself. A directory with entries is refused before anything is deleted.
Out<void> PgTree::DeleteNode(uint64_t acc, const Attr& a, ObjectChanges& changes) {
  auto& db = s_.Db();
  int64_t freed = static_cast<int64_t>(kNodeCharge);
  if (a.IsDir()) {
    auto empty = IsEmptyDir(acc, a.inode);
    if (!empty) return Err(empty.error());
    if (!*empty) return Err(kENOTEMPTY);
  } else {
    auto dropped = blocks_.DropFile(a.inode, changes);
    if (!dropped) return Err(dropped.error());
    freed += static_cast<int64_t>(*dropped);
  }
  // Deletes the xattrs and adds up their sizes in one statement. The sum over no rows is NULL,
  // which becomes 0.
  auto x = db.Run(
      "WITH gone AS (DELETE FROM xattrs WHERE inode=$1::bigint "
      "RETURNING octet_length(name) + COALESCE(octet_length(value), 0) AS n) "
      "SELECT COALESCE(SUM(n), 0)::bigint FROM gone",
      a.inode);
  if (!x) return s_.RefusalOf(x.error());
  freed += x->Int(0, 0);
  auto n = db.Run("DELETE FROM nodes WHERE inode=$1::bigint", a.inode);
  if (!n) return s_.RefusalOf(n.error());
  return s_.Charge(acc, -freed);
}

// One row is enough to answer, however large the directory is.
Out<bool> PgTree::IsEmptyDir(uint64_t acc, uint64_t inode) {
  auto r = s_.Db().Run("SELECT 1 FROM nodes WHERE acc_id=$1::bigint AND parent=$2::bigint LIMIT 1", acc, inode);
  if (!r) return s_.RefusalOf(r.error());
  return r->Empty();
}

// Entries coming or going move a directory's mtime and ctime; atime is left alone.
Out<void> PgTree::TouchDir(uint64_t inode, Time now) {
  auto r = s_.Db().Run(
      "UPDATE nodes SET mtime_s=$1::bigint, mtime_ns=$2::integer, ctime_s=$1::bigint, ctime_ns=$2::integer "
      "WHERE inode=$3::bigint",
      now.sec, now.nsec, inode);
  if (!r) return s_.RefusalOf(r.error());
  return {};
}

// Keeps the count stored on the node in step with its rows in xattrs, so it belongs in the
// transaction that changes them. added is 1 for a new name, 0 for a new value and -1 for a
// removal. Only ctime moves, as the contents are unchanged.
Out<void> PgTree::XattrsChanged(uint64_t inode, int64_t added, Time now) {
  auto r = s_.Db().Run(
      "UPDATE nodes SET xattr_count=xattr_count+$1::integer, ctime_s=$2::bigint, ctime_ns=$3::integer "
      "WHERE inode=$4::bigint",
      added, now.sec, now.nsec, inode);
  if (!r) return s_.RefusalOf(r.error());
  return {};
}

}  // namespace vornsrv::postgres
