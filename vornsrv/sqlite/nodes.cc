/*
 * Reads and inserts rows of the nodes table through the connection's cached statements. LoadAttr
 * steps once and hands the row to ReadAttr, which takes columns by position, so a SELECT that
 * feeds it must keep that order; LoadFile adds a type check on top.
 */
#include "vornsrv/sqlite/nodes.h"

#include <array>

#include "tovellib/crypt/crypt.h"

namespace vornsrv::sqlite {

Attr ReadAttr(const Stmt& s, int c) {
  Attr a;
  a.inode = U(s.Int(c));
  a.mode = static_cast<uint32_t>(s.Int(c + 1));
  a.flags = static_cast<uint32_t>(s.Int(c + 2));
  a.size = U(s.Int(c + 3));
  a.numBlks = U(s.Int(c + 4));
  a.atime = {s.Int(c + 5), static_cast<int32_t>(s.Int(c + 6))};
  a.mtime = {s.Int(c + 7), static_cast<int32_t>(s.Int(c + 8))};
  a.ctime = {s.Int(c + 9), static_cast<int32_t>(s.Int(c + 10))};
  a.btime = {s.Int(c + 11), static_cast<int32_t>(s.Int(c + 12))};
  a.xattrs = static_cast<uint32_t>(s.Int(c + 13));
  return a;
}

Out<uint64_t> InsertNode(Connection& c, uint64_t acc, uint64_t parent, std::string_view name, uint32_t mode, Time t) {
  std::array<uint8_t, 16> fuuid{};
  if (auto r = tovel::crypt::RandomBytes(fuuid); !r) return c.RefusalOf(r.error());
  Use q(c.S("INSERT INTO nodes(acc_id, parent, name, mode, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, "
            "btime_s, btime_ns, fuuid) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)"));
  q->Bind(1, I(acc)).Bind(2, I(parent)).Bind(3, name).Bind(4, int64_t{mode});
  // One time fills all four pairs: i=0 binds parameters 5 and 6, i=3 binds 11 and 12, which leaves
  // 13 for the identifier.
  for (int i = 0; i < 4; ++i) q->Bind(5 + 2 * i, t.sec).Bind(6 + 2 * i, t.nsec);
  q->BindBlob(13, std::span<const uint8_t>(fuuid));
  if (auto r = q->Run(); !r) return c.RefusalOf(r.error());
  // The inode column is the rowid, so this is the new inode, provided no other insert on the
  // connection comes between.
  return U(c.Database().LastInsertRowid());
}

Out<Attr> LoadAttr(Connection& c, uint64_t acc, uint64_t inode) {
  Use q(c.S("SELECT inode, mode, flags, size, num_blks, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, "
            "btime_s, btime_ns, xattr_count FROM nodes WHERE inode=? AND acc_id=?"));
  // Matching the account too makes another account's inode answer kENOENT, like a missing one.
  q->Bind(1, I(inode)).Bind(2, I(acc));
  auto row = q->Step();
  if (!row) return c.RefusalOf(row.error());
  if (!*row) return Err(kENOENT);
  return ReadAttr(*q);
}

Out<Attr> LoadFile(Connection& c, uint64_t acc, uint64_t inode) {
  auto a = LoadAttr(c, acc, inode);
  if (a && a->IsDir()) return Err(kEISDIR);
  return a;
}

}  // namespace vornsrv::sqlite
