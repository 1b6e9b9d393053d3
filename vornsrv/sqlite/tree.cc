/*
 * Keeps each account's directory tree as rows of the nodes table, linked by the parent's inode
 * number, with extended attributes in the xattrs table. Resolve turns a path into a row, one query
 * per component; path readers do this inside a ReadTx. A change opens its write transaction first,
 * then resolves, checks and alters rows, adjusts the account's use through Charge where bytes come
 * or go, calls RecordExpected and commits last, so a refusal on the way returns before Commit.
 * Changes that can free room do this work in a method ending in Once, which Connection::Freeing
 * runs.
 */
#include "vornsrv/sqlite/tree.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vornsrv/path.h"
#include "vornsrv/rename_rules.h"
#include "vornsrv/sqlite/accounts.h"
#include "vornsrv/sqlite/blocks.h"
#include "vornsrv/sqlite/nodes.h"
#include "vornsrv/sqlite/replies.h"
#include "vornsrv/sqlite/space.h"

namespace vornsrv::sqlite {
namespace {

// Where a path leads: the directory that holds the last component, that component's name, and its
// node if there is one. Callers tell the root by parent being 0. The name is only a view, so the
// text behind it must outlive this struct.
struct Resolved {
  uint64_t parent = 0;   // 0 for the root
  std::string_view name;
  std::optional<Attr> attr;  // absent when the last component does not exist
};

class SqliteTree final : public TreeStore {
 public:
  explicit SqliteTree(Connection& c) : c_(c) {}

  Out<uint64_t> NewNode(uint64_t acc, std::string_view path, uint32_t mode, Time now) override {
    // Only the type bits and the low 07777 of mode are stored. A mode of 0644 without type bits
    // thus becomes a regular file with permissions 0644.
    uint32_t type = mode & kTypeMask;
    if (type == 0) type = kTypeFile;  // mknod(2) reads a type of 0 as a regular file
    if (type != kTypeFile && type != kTypeDir && type != kTypeLink) return Err(kEPERM);
    // The write transaction starts before the path is looked up, so the check that the name is
    // free and the insert belong to one transaction.
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    // Room adds 4 index pages to the 1 asked for. With an empty WAL and no free pages counted, the
    // disk must have the headroom plus 10 pages available: 5 for the WAL and 5 for the growth of
    // the database file.
    if (auto g = Room(c_, 1); !g) return Err(g.error());
    auto r = Resolve(acc, path);
    if (!r) return Err(r.error());
    // The root resolves with its attributes set, so an attempt to make it ends here as well,
    // before its parent of 0 could be used.
    if (r->attr) return Err(kEEXIST);
    auto inode = InsertNode(c_, acc, r->parent, r->name, type | (mode & 07777), now);
    if (!inode) return Err(inode.error());
    // DeleteNode gives back this same kNodeCharge; the two amounts must stay equal or the
    // account's use drifts.
    if (auto q = Charge(c_, acc, I(kNodeCharge)); !q) return Err(q.error());
    if (auto t = TouchDir(r->parent, now); !t) return Err(t.error());
    // The new inode is passed on here, before the commit; changes that make no node pass 0.
    if (auto e = RecordExpected(c_, *inode); !e) return Err(e.error());
    if (auto c = c_.Commit(*tx); !c) return Err(c.error());
    return *inode;
  }

  Out<void> RemoveNode(uint64_t acc, std::string_view path, bool dir, Time now) override {
    // A removal that fails for lack of space may be run a second time, so RemoveNodeOnce has to be
    // repeatable from its start: it opens its own transaction and resolves the path again. It
    // makes no Room check, because a full disk must not stop removals.
    return Connection::Freeing([&] { return RemoveNodeOnce(acc, path, dir, now); });
  }

  Out<void> RemoveNodeOnce(uint64_t acc, std::string_view path, bool dir, Time now) {
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    auto r = Resolve(acc, path);
    if (!r) return Err(r.error());
    if (!r->attr) return Err(kENOENT);
    // Tested before the type checks, so removing the root gives kEPERM whatever dir says.
    if (r->parent == 0) return Err(kEPERM);  // the root stays
    if (dir && !r->attr->IsDir()) return Err(kENOTDIR);
    if (!dir && r->attr->IsDir()) return Err(kEISDIR);
    if (auto d = DeleteNode(acc, *r->attr); !d) return Err(d.error());
    if (auto t = TouchDir(r->parent, now); !t) return Err(t.error());
    if (auto e = RecordExpected(c_, 0); !e) return e;
    return c_.Commit(*tx);
  }

  Out<uint64_t> OpenNode(uint64_t acc, std::string_view path, bool dir) override {
    Connection::ReadTx rt(c_);
    auto r = Resolve(acc, path);
    if (!r) return Err(r.error());
    if (!r->attr) return Err(kENOENT);
    if (dir && !r->attr->IsDir()) return Err(kENOTDIR);
    if (!dir && r->attr->IsDir()) return Err(kEISDIR);
    return r->attr->inode;
  }

  Out<Attr> Readdir(uint64_t acc, uint64_t inode, ListOrder order, uint64_t after,
                    const EntryVisitor& visit) override {
    // The directory's own attributes and its entries are read in one transaction, so they describe
    // the same state.
    Connection::ReadTx rt(c_);
    auto a = LoadAttr(c_, acc, inode);
    if (!a) return Err(a.error());
    if (!a->IsDir()) return Err(kENOTDIR);
    // By id, the index node_children(acc_id, parent) yields the entries in
    // rowid order from the cursor on, without sorting the directory.
    Use q(order == ListOrder::ByName
              ? c_.S("SELECT name, inode, mode, flags, size, num_blks, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, "
                  "ctime_ns, btime_s, btime_ns, xattr_count FROM nodes WHERE acc_id=? AND parent=? AND inode>? "
                  "ORDER BY name")
              : c_.S("SELECT name, inode, mode, flags, size, num_blks, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, "
                  "ctime_ns, btime_s, btime_ns, xattr_count FROM nodes INDEXED BY node_children "
                  "WHERE acc_id=? AND parent=? AND inode>? ORDER BY inode"));
    // SQLite integers are signed 64-bit: UINT64_MAX taken as such would be -1 and match every
    // entry. Capped at INT64_MAX, the cursor matches none. It is compared with inode numbers in
    // both orders, so it marks a place to resume from only in a listing by id.
    q->Bind(1, I(acc)).Bind(2, I(inode)).Bind(3, I(std::min<uint64_t>(after, INT64_MAX)));
    // One Entry is reused for all rows; a visitor must copy what it wants to keep after it
    // returns.
    Entry e;
    for (;;) {
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      if (!*row) break;
      e.name = q->Text(0);
      // Column 0 is the name, so the attributes start at column 1. Child selects the same
      // attribute columns from 0; both lists must keep the order that ReadAttr reads.
      e.attr = ReadAttr(*q, 1);
      // A visitor that returns false ends the listing early, which still counts as success.
      if (!visit(e)) break;
    }
    return *a;
  }

  Out<Attr> StatPath(uint64_t acc, std::string_view path) override {
    Connection::ReadTx rt(c_);
    auto r = Resolve(acc, path);
    if (!r) return Err(r.error());
    if (!r->attr) return Err(kENOENT);
    return *r->attr;
  }

  Out<Attr> StatInode(uint64_t acc, uint64_t inode) override { return LoadAttr(c_, acc, inode); }

  Out<void> Rename(uint64_t acc, std::string_view oldPath, std::string_view newPath, Time now) override {
    // Replacing an existing target frees its blocks, so a rename is run like a removal, without a
    // Room check, and must be repeatable too.
    return Connection::Freeing([&] { return RenameOnce(acc, oldPath, newPath, now); });
  }

  Out<void> RenameOnce(uint64_t acc, std::string_view oldPath, std::string_view newPath, Time now) {
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    auto from = Resolve(acc, oldPath);
    if (!from) return Err(from.error());
    if (!from->attr) return Err(kENOENT);
    auto to = Resolve(acc, newPath);
    if (!to) return Err(to.error());
    // ParentOf is handed over so that the rules can climb from a node towards the root without
    // knowing the database.
    auto go = RenameAllowed(*from, *to, [this](uint64_t inode) { return ParentOf(inode); });
    if (!go) return Err(go.error());
    // False without an error means there is nothing to do: the call succeeds, no time stamp moves
    // and nothing is committed.
    if (!*go) return {};
    const Attr& src = *from->attr;
    if (to->attr) {
      const Attr& dst = *to->attr;
      if (dst.IsDir()) {
        auto empty = IsEmptyDir(acc, dst.inode);
        if (!empty) return Err(empty.error());
        if (!*empty) return Err(kENOTEMPTY);
      }
      // The target goes before the source takes its place; otherwise two rows would have the same
      // parent and name, of which Child reads only the first.
      if (auto d = DeleteNode(acc, dst); !d) return Err(d.error());
    }
    {
      // Children refer to their directory by inode, so a whole subtree moves with this one row.
      // Only the change time of the moved node is set, since its contents stay as they were.
      Use q(c_.S("UPDATE nodes SET parent=?, name=?, ctime_s=?, ctime_ns=? WHERE inode=?"));
      q->Bind(1, I(to->parent)).Bind(2, to->name).Bind(3, now.sec).Bind(4, now.nsec).Bind(5, I(src.inode));
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    }
    if (auto t = TouchDir(from->parent, now); !t) return Err(t.error());
    // A rename from /d/g to /d/f touches /d once; one from /a/x to /b/x touches both /a and /b.
    if (to->parent != from->parent)
      if (auto t = TouchDir(to->parent, now); !t) return Err(t.error());
    if (auto e = RecordExpected(c_, 0); !e) return e;
    return c_.Commit(*tx);
  }

  Out<void> ChangeAttr(uint64_t acc, std::string_view path, const AttrChange& c, Time now) override {
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    auto a = Existing(acc, path);
    if (!a) return Err(a.error());
    const Attr n = Changed(*a, c, now);
    // Writes back all the listed columns, changed or not, which is sound because the node was read
    // in the same write transaction. Size, block count and attribute count are left out, as other
    // changes keep them.
    Use q(c_.S("UPDATE nodes SET mode=?, flags=?, atime_s=?, atime_ns=?, mtime_s=?, mtime_ns=?, ctime_s=?, ctime_ns=?, "
            "btime_s=?, btime_ns=? WHERE inode=?"));
    q->Bind(1, int64_t{n.mode}).Bind(2, int64_t{n.flags});
    q->Bind(3, n.atime.sec).Bind(4, n.atime.nsec).Bind(5, n.mtime.sec).Bind(6, n.mtime.nsec);
    q->Bind(7, n.ctime.sec).Bind(8, n.ctime.nsec).Bind(9, n.btime.sec).Bind(10, n.btime.nsec).Bind(11, I(n.inode));
    if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    if (auto e = RecordExpected(c_, 0); !e) return e;
    return c_.Commit(*tx);
  }

  Out<void> SetXattr(uint64_t acc, std::string_view path, std::string_view name, std::string_view value,
                     XattrMode mode, Time now) override {
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    // Rounds up by always adding a page: a name and value that together fill exactly 2 pages ask
    // for 3.
    if (auto g = Room(c_, 1 + (name.size() + value.size()) / kPageSize); !g) return Err(g.error());
    auto a = Existing(acc, path);
    if (!a) return Err(a.error());
    auto format = AccountFormat(c_, acc);
    if (!format) return Err(format.error());
    if (name.size() > MaxXattrName(*format)) return Err(kENAMETOOLONG);
    if (value.size() > MaxXattrValue(*format)) return Err(refusal::kOutOfRange);
    // Two layers: the outer result holds a failed query, the inner optional is empty when the
    // attribute does not exist yet.
    auto old = XattrSize(a->inode, name);
    if (!old) return Err(old.error());
    bool has = old->has_value();
    if (mode == XattrMode::CreateOnly && has) return Err(kEEXIST);
    if (mode == XattrMode::ReplaceOnly && !has) return Err(kENOATTR);
    // Charges only the difference. A new "user.k" with "value" costs 6 + 5 = 11 bytes; replacing
    // that value with "replaced" costs 14 - 11 = 3. A shorter value makes delta negative and gives
    // bytes back.
    int64_t delta = static_cast<int64_t>(name.size() + value.size()) -
                    (has ? static_cast<int64_t>(name.size()) + **old : 0);
    if (auto q = Charge(c_, acc, delta); !q) return Err(q.error());
    {
      Use q(c_.S("INSERT INTO xattrs(inode, name, value) VALUES(?,?,?) ON CONFLICT(inode, name) DO UPDATE SET "
              "value=excluded.value"));
      q->Bind(1, I(a->inode)).Bind(2, name).BindBlob(3, value);
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    }
    // A replacement must add 0, or the count would no longer match the rows in xattrs.
    if (auto t = XattrsChanged(a->inode, has ? 0 : 1, now); !t) return Err(t.error());
    if (auto e = RecordExpected(c_, 0); !e) return e;
    return c_.Commit(*tx);
  }

  Out<std::string> GetXattr(uint64_t acc, std::string_view path, std::string_view name) override {
    Connection::ReadTx rt(c_);
    auto a = Existing(acc, path);
    if (!a) return Err(a.error());
    Use q(c_.S("SELECT value FROM xattrs WHERE inode=? AND name=?"));
    q->Bind(1, I(a->inode)).Bind(2, name);
    auto row = q->Step();
    if (!row) return c_.RefusalOf(row.error());
    if (!*row) return Err(kENOATTR);
    return q->BlobString(0);
  }

  Out<void> RemoveXattr(uint64_t acc, std::string_view path, std::string_view name, Time now) override {
    return Connection::Freeing([&] { return RemoveXattrOnce(acc, path, name, now); });
  }

  Out<void> RemoveXattrOnce(uint64_t acc, std::string_view path, std::string_view name, Time now) {
    auto tx = c_.BeginWrite();
    if (!tx) return Err(tx.error());
    auto a = Existing(acc, path);
    if (!a) return Err(a.error());
    // The size has to be read before the DELETE, since the charge below needs it and the row is
    // gone by then.
    auto old = XattrSize(a->inode, name);
    if (!old) return Err(old.error());
    if (!*old) return Err(kENOATTR);
    {
      Use q(c_.S("DELETE FROM xattrs WHERE inode=? AND name=?"));
      q->Bind(1, I(a->inode)).Bind(2, name);
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    }
    // Gives back what SetXattr charged: "user.b" with a value of 300 bytes returns 6 + 300 = 306.
    if (auto q = Charge(c_, acc, -static_cast<int64_t>(name.size()) - **old); !q) return Err(q.error());
    if (auto t = XattrsChanged(a->inode, -1, now); !t) return Err(t.error());
    if (auto e = RecordExpected(c_, 0); !e) return e;
    return c_.Commit(*tx);
  }

  Out<std::vector<std::string>> ListXattr(uint64_t acc, std::string_view path) override {
    Connection::ReadTx rt(c_);
    auto a = Existing(acc, path);
    if (!a) return Err(a.error());
    Use q(c_.S("SELECT name FROM xattrs WHERE inode=? ORDER BY name"));
    q->Bind(1, I(a->inode));
    std::vector<std::string> names;
    for (;;) {
      auto row = q->Step();
      if (!row) return c_.RefusalOf(row.error());
      if (!*row) break;
      names.push_back(q->Text(0));
    }
    return names;
  }

 private:
  // An error means the query failed; a child that does not exist is a success with an empty
  // optional, so that Resolve can decide whether that matters.
  Out<std::optional<Attr>> Child(uint64_t acc, uint64_t parent, std::string_view name) {
    Use q(c_.S("SELECT inode, mode, flags, size, num_blks, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, "
            "btime_s, btime_ns, xattr_count FROM nodes WHERE acc_id=? AND parent=? AND name=?"));
    q->Bind(1, I(acc)).Bind(2, I(parent)).Bind(3, name);
    auto row = q->Step();
    if (!row) return c_.RefusalOf(row.error());
    if (!*row) return std::optional<Attr>{};
    return std::optional<Attr>(ReadAttr(*q));
  }

  // Walks the path from the account's root. Every component but the last
  // must be an existing directory; the last may be missing.
  Out<Resolved> Resolve(uint64_t acc, std::string_view path) {
    auto parts = SplitPath(path);
    if (!parts) return Err(parts.error());
    auto root = c_.RootOf(acc);
    if (!root) return Err(root.error());
    Resolved r;
    // For the root, parent stays 0 and name stays empty; RemoveNodeOnce relies on that to refuse
    // it.
    if (parts->empty()) {
      auto a = LoadAttr(c_, acc, *root);
      if (!a) return Err(a.error());
      r.attr = *a;
      return r;
    }
    uint64_t dir = *root;
    for (size_t i = 0; i < parts->size(); ++i) {
      auto c = Child(acc, dir, (*parts)[i]);
      if (!c) return Err(c.error());
      // Comes before the test for existence, so a missing last component is left to the caller. If
      // /d/f is a file, /d/missing returns with parent /d and no attr, while /d/f/below fails at f
      // with kENOTDIR.
      if (i + 1 == parts->size()) {
        r.parent = dir;
        r.name = (*parts)[i];
        r.attr = *c;
        return r;
      }
      if (!*c) return Err(kENOENT);
      if (!(*c)->IsDir()) return Err(kENOTDIR);
      dir = (*c)->inode;
    }
    return r;
  }

  // For callers that need the node itself and not its place in a directory; the root is accepted.
  Out<Attr> Existing(uint64_t acc, std::string_view path) {
    auto r = Resolve(acc, path);
    if (!r) return Err(r.error());
    if (!r->attr) return Err(kENOENT);
    return *r->attr;
  }

  Out<uint64_t> ParentOf(uint64_t inode) {
    Use q(c_.S("SELECT parent FROM nodes WHERE inode=?"));
    q->Bind(1, I(inode));
    auto row = q->Step();
    if (!row) return c_.RefusalOf(row.error());
    // A missing row gives 0, the value that also stands for the root's parent, so a climb can end
    // there.
    if (!*row) return uint64_t{0};
    return U(q->Int(0));
  }

  Out<bool> IsEmptyDir(uint64_t acc, uint64_t inode) {
    Use q(c_.S("SELECT 1 FROM nodes WHERE acc_id=? AND parent=? LIMIT 1"));
    q->Bind(1, I(acc)).Bind(2, I(inode));
    auto row = q->Step();
    if (!row) return c_.RefusalOf(row.error());
    return !*row;
  }

  // The value size of an attribute; nothing when the node has no such attribute.
  Out<std::optional<int64_t>> XattrSize(uint64_t inode, std::string_view name) {
    // The value is bound as a blob, so length() counts bytes; for NULL it yields NULL, which
    // COALESCE turns into 0.
    Use q(c_.S("SELECT COALESCE(length(value), 0) FROM xattrs WHERE inode=? AND name=?"));
    q->Bind(1, I(inode)).Bind(2, name);
    auto row = q->Step();
    if (!row) return c_.RefusalOf(row.error());
    if (!*row) return std::optional<int64_t>{};
    return std::optional<int64_t>(q->Int(0));
  }

  // Removes a node with its blocks and attributes; a directory must be empty.
  Out<void> DeleteNode(uint64_t acc, const Attr& a) {
    // Runs inside the caller's transaction and leaves the commit and the parent's time stamps to
    // it.
    if (a.IsDir()) {
      auto empty = IsEmptyDir(acc, a.inode);
      if (!empty) return Err(empty.error());
      if (!*empty) return Err(kENOTEMPTY);
    }
    auto blocks = DropBlocks(c_, a.inode);
    if (!blocks) return Err(blocks.error());
    int64_t freed = I(kNodeCharge) + *blocks;
    // The node's count of attributes is exact: without any, nothing to look for.
    if (a.xattrs > 0) {
      // Deletes and measures in one statement: each deleted row returns its bytes. Names are text,
      // for which length() would count characters, hence the cast: "user.é" is 6 characters but
      // was charged as 7 bytes in UTF-8.
      Use q(c_.S("DELETE FROM xattrs WHERE inode=? RETURNING length(CAST(name AS BLOB)) + COALESCE(length(value), 0)"));
      q->Bind(1, I(a.inode));
      for (;;) {
        auto row = q->Step();
        if (!row) return c_.RefusalOf(row.error());
        if (!*row) break;
        freed += q->Int(0);
      }
    }
    {
      Use q(c_.S("DELETE FROM nodes WHERE inode=?"));
      q->Bind(1, I(a.inode));
      if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    }
    // Node, blocks and attributes are given back in a single charge.
    return Charge(c_, acc, -freed);
  }

  Out<void> TouchDir(uint64_t inode, Time now) {
    // Called for a directory whose entries changed, which moves both its modification and its
    // change time.
    Use q(c_.S("UPDATE nodes SET mtime_s=?, mtime_ns=?, ctime_s=?, ctime_ns=? WHERE inode=?"));
    q->Bind(1, now.sec).Bind(2, now.nsec).Bind(3, now.sec).Bind(4, now.nsec).Bind(5, I(inode));
    if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    return {};
  }

  // An attribute was added (+1), replaced (0) or removed (-1): the count
  // follows, and the change time moves, in one statement.
  Out<void> XattrsChanged(uint64_t inode, int64_t added, Time now) {
    // DeleteNode skips the xattrs table when this count is 0, so each change to an attribute row
    // must pass through here in the same transaction. A count that is too low could leave rows
    // behind and their bytes charged.
    Use q(c_.S("UPDATE nodes SET xattr_count=xattr_count+?, ctime_s=?, ctime_ns=? WHERE inode=?"));
    q->Bind(1, added).Bind(2, now.sec).Bind(3, now.nsec).Bind(4, I(inode));
    if (auto r = q->Run(); !r) return c_.RefusalOf(r.error());
    return {};
  }

  // Not owned: the Connection must outlive the tree. SqliteParts ensures this by declaring its
  // connection before its parts.
  Connection& c_;
};

}  // namespace

std::unique_ptr<TreeStore> NewTree(Connection& c) { return std::make_unique<SqliteTree>(c); }

}  // namespace vornsrv::sqlite
