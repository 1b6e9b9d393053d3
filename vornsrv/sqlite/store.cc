#include "vornsrv/sqlite/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "tovellib/crypt/crypt.h"
#include "tovellib/log.h"
#include "tovellib/sqlite.h"
#include "vornsrv/key_checks.h"
#include "vornsrv/path.h"

namespace vornsrv {
namespace {

using tovel::sqlite::Db;
using tovel::sqlite::Stmt;
using tovel::sqlite::Transaction;

// The page size is set before the first table exists, so that a stored block
// of either format (at most 4124 bytes) fits in one page.
constexpr char kPragmas[] =
    "PRAGMA page_size=8192;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA cache_size=-16384;"
    // Debian's SQLite zeroes every freed page by default, which writes a
    // removed file's whole size again into the WAL (13 s for 1 GiB, past the
    // client's 5-second request time-out). FAST still zeroes deleted cells
    // in the pages a change writes anyway; freed pages of sealed blocks are
    // left to be reused.
    "PRAGMA secure_delete=FAST;"
    // Block reads map the database file instead of copying each page out of
    // the kernel's cache with pread.
    "PRAGMA mmap_size=1073741824;";

constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE,
  nickname TEXT NOT NULL,
  quota INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  root INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL,
  format INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS signing_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  acc_id INTEGER NOT NULL,
  public_key BLOB NOT NULL,
  label TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS enrolment_codes(
  code_hash BLOB PRIMARY KEY,
  acc_id INTEGER NOT NULL,
  label TEXT NOT NULL,
  expires INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS used_signins(
  digest BLOB PRIMARY KEY,
  expires INTEGER NOT NULL) WITHOUT ROWID;
-- nodes.xattr_count: how many rows of xattrs the node has, kept in step by
-- the changes that add or remove them, so that stats and listings need not
-- count them.
CREATE TABLE IF NOT EXISTS nodes(
  inode INTEGER PRIMARY KEY AUTOINCREMENT,
  acc_id INTEGER NOT NULL,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  mode INTEGER NOT NULL,
  flags INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  num_blks INTEGER NOT NULL DEFAULT 0,
  atime_s INTEGER NOT NULL, atime_ns INTEGER NOT NULL,
  mtime_s INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,
  ctime_s INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,
  btime_s INTEGER NOT NULL, btime_ns INTEGER NOT NULL,
  fuuid BLOB,
  xattr_count INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS uni_node_name ON nodes(acc_id, parent, name);
-- A directory's entries in node-id order (the rowid is the index's last
-- column): paged listings resume after the last id they returned.
CREATE INDEX IF NOT EXISTS node_children ON nodes(acc_id, parent);
-- A block's data is len bytes at pos of segment file seg (block_segments.h);
-- blocks stored before segments existed, and those of a database without a
-- directory, have it in data instead (seg NULL).
CREATE TABLE IF NOT EXISTS file_blocks(
  id INTEGER PRIMARY KEY,
  inode INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  hash BLOB NOT NULL,
  data BLOB,
  seg INTEGER,
  pos INTEGER,
  len INTEGER);
CREATE UNIQUE INDEX IF NOT EXISTS uni_block ON file_blocks(inode, idx);
-- Every segment file: the file it belongs to, its committed size and how
-- many of those bytes no block refers to any more. Ids are never reused.
CREATE TABLE IF NOT EXISTS block_segments(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  inode INTEGER NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  dead INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS block_segments_of ON block_segments(inode, id);
CREATE TABLE IF NOT EXISTS xattrs(
  inode INTEGER NOT NULL,
  name TEXT NOT NULL,
  value BLOB,
  PRIMARY KEY(inode, name)) WITHOUT ROWID;
)sql";

// Schema version 2 charges every node but the root (kNodeCharge) and every
// extended attribute (name and value bytes) to the account's use, besides the
// blocks; a database of version 1 has its use recounted once.
// Version 3 records each account's content format; the accounts of an older
// database hold data of format 1, which the column's default gives them.
// Version 4 keeps each node's number of extended attributes in
// nodes.xattr_count; an older database gets the column and its counts once.
// Version 5 keeps new block data in segment files: file_blocks gets the
// columns seg, pos and len (its stored blocks stay where they are).
constexpr int kSchemaVersion = 5;
constexpr char kRecountUse[] = R"sql(
UPDATE accounts SET used =
  COALESCE((SELECT SUM(COALESCE(b.len, length(b.data), 0)) FROM file_blocks b JOIN nodes n ON n.inode=b.inode
            WHERE n.acc_id=accounts.id), 0) +
  COALESCE((SELECT SUM(length(CAST(x.name AS BLOB)) + COALESCE(length(x.value), 0)) FROM xattrs x
            JOIN nodes n ON n.inode=x.inode WHERE n.acc_id=accounts.id), 0) +
  ? * (SELECT COUNT(*) FROM nodes n WHERE n.acc_id=accounts.id AND n.parent<>0);
)sql";

constexpr char kAddFormat[] = "ALTER TABLE accounts ADD COLUMN format INTEGER NOT NULL DEFAULT 1";
constexpr char kAddXattrCount[] = "ALTER TABLE nodes ADD COLUMN xattr_count INTEGER NOT NULL DEFAULT 0";
constexpr char kRecountXattrs[] =
    "UPDATE nodes SET xattr_count = (SELECT COUNT(*) FROM xattrs x WHERE x.inode = nodes.inode)";
constexpr const char* kAddSegmentColumns[][2] = {
    {"seg", "ALTER TABLE file_blocks ADD COLUMN seg INTEGER"},
    {"pos", "ALTER TABLE file_blocks ADD COLUMN pos INTEGER"},
    {"len", "ALTER TABLE file_blocks ADD COLUMN len INTEGER"}};
// The blocks of a segment, for compaction.
constexpr char kSegmentIndex[] =
    "CREATE INDEX IF NOT EXISTS file_blocks_seg ON file_blocks(seg, pos) WHERE seg IS NOT NULL";

constexpr uint64_t kPageSize = 8192;

// A checkpoint syncs the WAL and the database file: every 64 MiB of WAL
// rather than every 8 MiB (the default 1000 pages) on a large disk. The WAL
// also stays within the disk's headroom, since the room it takes is needed
// again when the checkpoint grows the database file.
constexpr uint64_t kMaxHeadroom = 64 << 20;
constexpr uint64_t kMinHeadroom = 1 << 20;

struct Disk {
  uint64_t total = 0, free = 0, avail = 0;  // bytes
};

std::optional<Disk> StatDisk(const std::string& dir) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return std::nullopt;
  return Disk{uint64_t{v.f_blocks} * v.f_frsize, uint64_t{v.f_bfree} * v.f_frsize, uint64_t{v.f_bavail} * v.f_frsize};
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A database kept in a file of a directory (not ":memory:" or a URI).
bool InDirectory(const std::string& path) {
  return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the reserve file of size bytes; false when the disk has no room.
bool MakeReserve(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0;
  ::close(fd);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

int64_t I(uint64_t v) { return static_cast<int64_t>(v); }
uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }

// The columns inode .. btime_ns, xattr_count from column c on.
Attr ReadAttr(const Stmt& s, int c = 0) {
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

std::string_view ColumnView(const Stmt& s, int col) {
  auto p = static_cast<const char*>(sqlite3_column_blob(s.Native(), col));
  return p ? std::string_view(p, sqlite3_column_bytes(s.Native(), col)) : std::string_view();
}

Digest ColumnDigest(const Stmt& s, int col) {
  Digest d{};
  auto v = ColumnView(s, col);
  std::copy_n(v.begin(), std::min(v.size(), d.size()), d.begin());
  return d;
}

Digest HashOf(std::string_view data) { return tovel::crypt::Sha256(tovel::crypt::AsBytes(data)); }

std::string_view DigestView(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Resets a cached statement when it goes out of use, so that no statement
// keeps a read snapshot open between requests.
class Use {
 public:
  explicit Use(Stmt& s) : s_(s) {}
  ~Use() { s_.Reset(); }
  Use(const Use&) = delete;
  Stmt* operator->() { return &s_; }
  Stmt& operator*() { return s_; }

 private:
  Stmt& s_;
};

struct Resolved {
  uint64_t parent = 0;   // 0 for the root
  std::string_view name;
  std::optional<Attr> attr;  // absent when the last component does not exist
};

class SqliteStore final : public Store {
 public:
  SqliteStore(std::shared_ptr<SqliteShared> shared, std::unique_ptr<Db> db)
      : shared_(std::move(shared)), db_(std::move(db)) {}

  // ---------------- accounts and keys ----------------

  Out<uint64_t> AddAccount(std::string_view email, std::string_view nickname, uint64_t quota, Format format,
                           int64_t now) override {
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    {
      Use q(S("SELECT id FROM accounts WHERE email=?"));
      q->Bind(1, email);
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (*row) return Err(kEEXIST);
    }
    uint64_t acc;
    {
      Use q(S("INSERT INTO accounts(email, nickname, quota, created, format) VALUES(?,?,?,?,?)"));
      q->Bind(1, email).Bind(2, nickname).Bind(3, I(quota)).Bind(4, now).Bind(5, int64_t{Number(format)});
      if (auto r = q->Run(); !r) return Fail(r.error());
      acc = U(db_->LastInsertRowid());
    }
    Time t{now, 0};
    auto root = InsertNode(acc, 0, "", kTypeDir | 0755, t);
    if (!root) return Err(root.error());
    {
      Use q(S("UPDATE accounts SET root=? WHERE id=?"));
      q->Bind(1, I(*root)).Bind(2, I(acc));
      if (auto r = q->Run(); !r) return Fail(r.error());
    }
    if (auto r = Commit(*tx); !r) return Err(r.error());
    return acc;
  }

  Out<uint64_t> FindAccount(std::string_view email) override {
    Use q(S("SELECT id FROM accounts WHERE email=?"));
    q->Bind(1, email);
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Err(kENOENT);
    return U(q->Int(0));
  }

  Out<void> AddCode(uint64_t accId, const Digest& codeHash, std::string_view label, int64_t expires) override {
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    Use q(S("INSERT INTO enrolment_codes(code_hash, acc_id, label, expires) VALUES(?,?,?,?)"));
    q->BindBlob(1, DigestView(codeHash)).Bind(2, I(accId)).Bind(3, label).Bind(4, expires);
    if (auto r = q->Run(); !r) return Fail(r.error());
    return Commit(*tx);
  }

  Out<Enrolment> Enrol(const Digest& codeHash, std::string_view publicKey, std::string_view keyCheck,
                       int64_t now) override {
    // An unknown or expired code is refused without the writer lock, so that
    // guessing codes does not hold up everyone's writes; the check is made
    // again inside the transaction, where it decides.
    {
      Use q(S("SELECT expires FROM enrolment_codes WHERE code_hash=?"));
      q->BindBlob(1, DigestView(codeHash));
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (!*row || q->Int(0) <= now) return Err(kRefuseBadCode);
    }
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    Enrolment e;
    std::string label;
    {
      Use q(S("SELECT c.acc_id, c.label, c.expires, a.email FROM enrolment_codes c JOIN accounts a ON a.id=c.acc_id "
              "WHERE c.code_hash=?"));
      q->BindBlob(1, DigestView(codeHash));
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (!*row || q->Int(2) <= now) return Err(kRefuseBadCode);
      e.accId = U(q->Int(0));
      label = q->Text(1);
      e.email = q->Text(3);
    }
    auto check = SettleKeyCheck(*db_, e.accId, keyCheck);
    if (!check) return Fail(check.error());
    if (*check == KeyCheckOutcome::Mismatch) return Err(kRefuseKeyMismatch);
    {
      Use q(S("DELETE FROM enrolment_codes WHERE code_hash=?"));
      q->BindBlob(1, DigestView(codeHash));
      if (auto r = q->Run(); !r) return Fail(r.error());
    }
    {
      Use q(S("INSERT INTO signing_keys(acc_id, public_key, label, created) VALUES(?,?,?,?)"));
      q->Bind(1, I(e.accId)).BindBlob(2, publicKey).Bind(3, label).Bind(4, now);
      if (auto r = q->Run(); !r) return Fail(r.error());
      e.keyId = U(db_->LastInsertRowid());
    }
    if (auto r = Commit(*tx); !r) return Err(r.error());
    return e;
  }

  Out<KeyRecord> GetKey(uint64_t keyId) override {
    Use q(S("SELECT k.acc_id, k.public_key, k.label, a.nickname, a.format FROM signing_keys k "
            "JOIN accounts a ON a.id=k.acc_id WHERE k.id=?"));
    q->Bind(1, I(keyId));
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Err(kRefuseUnknownKey);
    auto format = FormatOf(q->Int(4));
    if (!format) return BadFormat(U(q->Int(0)));
    KeyRecord rec{U(q->Int(0)), q->BlobString(1), q->Text(2), q->Text(3), *format, {}};
    auto check = ReadKeyCheck(*db_, rec.accId);
    if (!check) return Fail(check.error());
    rec.keyCheck = std::move(*check);
    return rec;
  }

  Out<void> RememberSignin(const Digest& digest, int64_t expires, int64_t now) override {
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    {
      Use q(S("DELETE FROM used_signins WHERE expires<?"));
      q->Bind(1, now);
      if (auto r = q->Run(); !r) return Fail(r.error());
    }
    {
      Use q(S("INSERT OR IGNORE INTO used_signins(digest, expires) VALUES(?,?)"));
      q->BindBlob(1, DigestView(digest)).Bind(2, expires);
      if (auto r = q->Run(); !r) return Fail(r.error());
      if (db_->Changes() == 0) return Err(kRefuseReplay);
    }
    return Commit(*tx);
  }

  // ---------------- namespace ----------------

  Out<uint64_t> NewNode(uint64_t acc, std::string_view path, uint32_t mode, Time now) override {
    uint32_t type = mode & kTypeMask;
    if (type == 0) type = kTypeFile;  // mknod(2) reads a type of 0 as a regular file
    if (type != kTypeFile && type != kTypeDir && type != kTypeLink) return Err(kEPERM);
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    if (auto g = Room(1); !g) return Err(g.error());
    auto r = Resolve(acc, path);
    if (!r) return Err(r.error());
    if (r->attr) return Err(kEEXIST);
    auto inode = InsertNode(acc, r->parent, r->name, type | (mode & 07777), now);
    if (!inode) return Err(inode.error());
    if (auto q = Charge(acc, I(kNodeCharge)); !q) return Err(q.error());
    if (auto t = TouchDir(r->parent, now); !t) return Err(t.error());
    if (auto c = Commit(*tx); !c) return Err(c.error());
    return *inode;
  }

  Out<void> RemoveNode(uint64_t acc, std::string_view path, bool dir, Time now) override {
    return Freeing([&] { return RemoveNodeOnce(acc, path, dir, now); });
  }

  Out<void> RemoveNodeOnce(uint64_t acc, std::string_view path, bool dir, Time now) {
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    auto r = Resolve(acc, path);
    if (!r) return Err(r.error());
    if (!r->attr) return Err(kENOENT);
    if (r->parent == 0) return Err(kEPERM);  // the root stays
    if (dir && !r->attr->IsDir()) return Err(kENOTDIR);
    if (!dir && r->attr->IsDir()) return Err(kEISDIR);
    if (auto d = DeleteNode(acc, *r->attr); !d) return Err(d.error());
    if (auto t = TouchDir(r->parent, now); !t) return Err(t.error());
    return Commit(*tx);
  }

  Out<uint64_t> OpenNode(uint64_t acc, std::string_view path, bool dir) override {
    auto r = Resolve(acc, path);
    if (!r) return Err(r.error());
    if (!r->attr) return Err(kENOENT);
    if (dir && !r->attr->IsDir()) return Err(kENOTDIR);
    if (!dir && r->attr->IsDir()) return Err(kEISDIR);
    return r->attr->inode;
  }

  Out<Attr> Readdir(uint64_t acc, uint64_t inode, ListOrder order, uint64_t after,
                    const EntryVisitor& visit) override {
    auto a = LoadAttr(acc, inode);
    if (!a) return Err(a.error());
    if (!a->IsDir()) return Err(kENOTDIR);
    // By id, the index node_children(acc_id, parent) yields the entries in
    // rowid order from the cursor on, without sorting the directory.
    Use q(order == ListOrder::ByName
              ? S("SELECT name, inode, mode, flags, size, num_blks, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, "
                  "ctime_ns, btime_s, btime_ns, xattr_count FROM nodes WHERE acc_id=? AND parent=? AND inode>? "
                  "ORDER BY name")
              : S("SELECT name, inode, mode, flags, size, num_blks, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, "
                  "ctime_ns, btime_s, btime_ns, xattr_count FROM nodes INDEXED BY node_children "
                  "WHERE acc_id=? AND parent=? AND inode>? ORDER BY inode"));
    q->Bind(1, I(acc)).Bind(2, I(inode)).Bind(3, I(std::min<uint64_t>(after, INT64_MAX)));
    Entry e;
    for (;;) {
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      e.name = q->Text(0);
      e.attr = ReadAttr(*q, 1);
      if (!visit(e)) break;
    }
    return *a;
  }

  Out<Attr> StatPath(uint64_t acc, std::string_view path) override {
    auto r = Resolve(acc, path);
    if (!r) return Err(r.error());
    if (!r->attr) return Err(kENOENT);
    return *r->attr;
  }

  Out<Attr> StatInode(uint64_t acc, uint64_t inode) override { return LoadAttr(acc, inode); }

  Out<void> Rename(uint64_t acc, std::string_view oldPath, std::string_view newPath, Time now) override {
    return Freeing([&] { return RenameOnce(acc, oldPath, newPath, now); });
  }

  Out<void> RenameOnce(uint64_t acc, std::string_view oldPath, std::string_view newPath, Time now) {
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    auto from = Resolve(acc, oldPath);
    if (!from) return Err(from.error());
    if (!from->attr) return Err(kENOENT);
    auto to = Resolve(acc, newPath);
    if (!to) return Err(to.error());
    if (from->parent == 0 || to->parent == 0) return Err(kEPERM);  // the root is neither moved nor replaced
    const Attr& src = *from->attr;
    if (to->attr && to->attr->inode == src.inode) return {};
    if (src.IsDir()) {  // never into its own subtree
      for (uint64_t up = to->parent; up != 0;) {
        if (up == src.inode) return Err(kEPERM);
        auto p = ParentOf(up);
        if (!p) return Err(p.error());
        up = *p;
      }
    }
    if (to->attr) {
      const Attr& dst = *to->attr;
      if (src.IsDir() && !dst.IsDir()) return Err(kENOTDIR);
      if (!src.IsDir() && dst.IsDir()) return Err(kEISDIR);
      if (dst.IsDir()) {
        auto empty = IsEmptyDir(acc, dst.inode);
        if (!empty) return Err(empty.error());
        if (!*empty) return Err(kENOTEMPTY);
      }
      if (auto d = DeleteNode(acc, dst); !d) return Err(d.error());
    }
    {
      Use q(S("UPDATE nodes SET parent=?, name=?, ctime_s=?, ctime_ns=? WHERE inode=?"));
      q->Bind(1, I(to->parent)).Bind(2, to->name).Bind(3, now.sec).Bind(4, now.nsec).Bind(5, I(src.inode));
      if (auto r = q->Run(); !r) return Fail(r.error());
    }
    if (auto t = TouchDir(from->parent, now); !t) return Err(t.error());
    if (to->parent != from->parent)
      if (auto t = TouchDir(to->parent, now); !t) return Err(t.error());
    return Commit(*tx);
  }

  Out<void> ChangeAttr(uint64_t acc, std::string_view path, const AttrChange& c, Time now) override {
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    auto a = Existing(acc, path);
    if (!a) return Err(a.error());
    Attr n = *a;
    switch (c.kind) {
      case AttrChange::Mode:
        n.mode = (n.mode & kTypeMask) | (c.mode & 07777);
        n.ctime = now;
        break;
      case AttrChange::Times:
        n.atime = c.atime;
        n.mtime = c.mtime;
        n.ctime = now;
        break;
      case AttrChange::Flags:
        n.flags = c.flags;
        n.ctime = now;
        break;
      case AttrChange::Birthtime:
        n.btime = c.time;
        break;
      case AttrChange::Ctime:
        n.ctime = c.time;
        break;
    }
    Use q(S("UPDATE nodes SET mode=?, flags=?, atime_s=?, atime_ns=?, mtime_s=?, mtime_ns=?, ctime_s=?, ctime_ns=?, "
            "btime_s=?, btime_ns=? WHERE inode=?"));
    q->Bind(1, int64_t{n.mode}).Bind(2, int64_t{n.flags});
    q->Bind(3, n.atime.sec).Bind(4, n.atime.nsec).Bind(5, n.mtime.sec).Bind(6, n.mtime.nsec);
    q->Bind(7, n.ctime.sec).Bind(8, n.ctime.nsec).Bind(9, n.btime.sec).Bind(10, n.btime.nsec).Bind(11, I(n.inode));
    if (auto r = q->Run(); !r) return Fail(r.error());
    return Commit(*tx);
  }

  Out<void> SetXattr(uint64_t acc, std::string_view path, std::string_view name, std::string_view value,
                     XattrMode mode, Time now) override {
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    if (auto g = Room(1 + (name.size() + value.size()) / kPageSize); !g) return Err(g.error());
    auto a = Existing(acc, path);
    if (!a) return Err(a.error());
    auto format = AccountFormat(acc);
    if (!format) return Err(format.error());
    if (name.size() > MaxXattrName(*format)) return Err(kENAMETOOLONG);
    if (value.size() > MaxXattrValue(*format)) return Err(kRefuseOutOfRange);
    auto old = XattrSize(a->inode, name);
    if (!old) return Err(old.error());
    bool has = old->has_value();
    if (mode == XattrMode::CreateOnly && has) return Err(kEEXIST);
    if (mode == XattrMode::ReplaceOnly && !has) return Err(kENOATTR);
    int64_t delta = static_cast<int64_t>(name.size() + value.size()) -
                    (has ? static_cast<int64_t>(name.size()) + **old : 0);
    if (auto q = Charge(acc, delta); !q) return Err(q.error());
    {
      Use q(S("INSERT INTO xattrs(inode, name, value) VALUES(?,?,?) ON CONFLICT(inode, name) DO UPDATE SET "
              "value=excluded.value"));
      q->Bind(1, I(a->inode)).Bind(2, name).BindBlob(3, value);
      if (auto r = q->Run(); !r) return Fail(r.error());
    }
    if (auto t = XattrsChanged(a->inode, has ? 0 : 1, now); !t) return Err(t.error());
    return Commit(*tx);
  }

  Out<std::string> GetXattr(uint64_t acc, std::string_view path, std::string_view name) override {
    auto a = Existing(acc, path);
    if (!a) return Err(a.error());
    Use q(S("SELECT value FROM xattrs WHERE inode=? AND name=?"));
    q->Bind(1, I(a->inode)).Bind(2, name);
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Err(kENOATTR);
    return q->BlobString(0);
  }

  Out<void> RemoveXattr(uint64_t acc, std::string_view path, std::string_view name, Time now) override {
    return Freeing([&] { return RemoveXattrOnce(acc, path, name, now); });
  }

  Out<void> RemoveXattrOnce(uint64_t acc, std::string_view path, std::string_view name, Time now) {
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    auto a = Existing(acc, path);
    if (!a) return Err(a.error());
    auto old = XattrSize(a->inode, name);
    if (!old) return Err(old.error());
    if (!*old) return Err(kENOATTR);
    {
      Use q(S("DELETE FROM xattrs WHERE inode=? AND name=?"));
      q->Bind(1, I(a->inode)).Bind(2, name);
      if (auto r = q->Run(); !r) return Fail(r.error());
    }
    if (auto q = Charge(acc, -static_cast<int64_t>(name.size()) - **old); !q) return Err(q.error());
    if (auto t = XattrsChanged(a->inode, -1, now); !t) return Err(t.error());
    return Commit(*tx);
  }

  Out<std::vector<std::string>> ListXattr(uint64_t acc, std::string_view path) override {
    auto a = Existing(acc, path);
    if (!a) return Err(a.error());
    Use q(S("SELECT name FROM xattrs WHERE inode=? ORDER BY name"));
    q->Bind(1, I(a->inode));
    std::vector<std::string> names;
    for (;;) {
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      names.push_back(q->Text(0));
    }
    return names;
  }

  Out<AccountUsage> Usage(uint64_t acc) override {
    AccountUsage u;
    {
      Use q(S("SELECT quota, used FROM accounts WHERE id=?"));
      q->Bind(1, I(acc));
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (!*row) return Err(kENOENT);
      u.quota = U(q->Int(0));
      u.used = U(std::max<int64_t>(0, q->Int(1)));
    }
    Use q(S("SELECT COUNT(*) FROM nodes WHERE acc_id=?"));
    q->Bind(1, I(acc));
    auto row = q->Step();
    if (!row) return Fail(row.error());
    u.nodes = U(q->Int(0));
    return u;
  }

  // ---------------- blocks ----------------

  Out<uint64_t> Write(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now) override {
    auto r = WriteOnce(acc, inode, blocks, now);
    if (r && std::exchange(wasted_, false)) Compact(inode);
    return r;
  }

  Out<uint64_t> WriteOnce(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now) {
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    auto format = CheckedFormat(acc, blocks);
    if (!format) return Err(format.error());
    auto a = LoadFile(acc, inode);
    if (!a) return Err(a.error() == kENOENT ? kRefuseNoInode : a.error());
    if (auto g = RoomForBlocks(blocks); !g) return Err(g.error());
    uint64_t size = a->size, numBlks = a->numBlks;
    for (const auto& b : blocks) {
      size = std::max(size, b.index * kBlockSize + PlainBytes(*format, b.data.size()));
      numBlks = std::max(numBlks, b.index + 1);
    }
    auto delta = PutBlocks(inode, blocks);
    if (!delta) return Err(delta.error());
    if (auto r = FinishBlocks(acc, inode, size, numBlks, *delta, now); !r) return Err(r.error());
    if (auto c = CommitData(*tx, inode); !c) return Err(c.error());
    return blocks.size();
  }

  Out<void> ReadBlocks(uint64_t acc, uint64_t inode, uint64_t first, uint64_t count, std::string& fuuid,
                       const BlockVisitor& visit) override {
    {
      Use q(S("SELECT mode, fuuid FROM nodes WHERE inode=? AND acc_id=?"));
      q->Bind(1, I(inode)).Bind(2, I(acc));
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (!*row) return Err(kENOENT);
      if ((q->Int(0) & kTypeMask) == kTypeDir) return Err(kEISDIR);
      fuuid = q->BlobString(1);
    }
    constexpr uint64_t kLimit = uint64_t{1} << 62;  // keeps the bounds positive as SQLite integers
    if (first >= kLimit || count == 0) return {};
    uint64_t end = count >= kLimit - first ? kLimit : first + count;
    // Held from before the index is read until the data is: no segment file
    // that the index names goes meanwhile.
    std::shared_lock use(shared_->segmentUse, std::defer_lock);
    std::optional<SegmentReader> reader;
    if (Segmented()) {
      use.lock();
      // One file read for up to 64 blocks that were written together.
      reader.emplace(*shared_->segments, static_cast<size_t>(std::min<uint64_t>(count, 64) * kLongestStoredBlock));
    }
    Use q(S("SELECT idx, data, hash, seg, pos, len FROM file_blocks WHERE inode=? AND idx>=? AND idx<? ORDER BY idx"));
    q->Bind(1, I(inode)).Bind(2, I(first)).Bind(3, I(end));
    for (;;) {
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      std::string_view data = ColumnView(*q, 1);
      if (!q->IsNull(3)) {
        auto d = reader ? reader->Read(U(q->Int(3)), U(q->Int(4)), static_cast<uint32_t>(q->Int(5)))
                        : IoResult<std::string_view>(std::unexpected(ENOENT));
        if (!d) {
          VLOG("storage: block {} of file {}: {}", q->Int(0), inode, std::strerror(d.error()));
          return Err(kEIO);
        }
        data = *d;
      }
      if (!visit(U(q->Int(0)), data, ColumnDigest(*q, 2))) break;
    }
    return {};
  }

  Out<void> Truncate(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                     uint64_t numBlks, uint64_t size, Time now) override {
    auto r = Freeing([&] { return TruncateOnce(acc, inode, offset, blocks, numBlks, size, now); });
    if (r && std::exchange(wasted_, false)) Compact(inode);
    return r;
  }

  Out<void> TruncateOnce(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                         uint64_t numBlks, uint64_t size, Time now) {
    auto tx = BeginWrite();
    if (!tx) return Err(tx.error());
    if (auto format = CheckedFormat(acc, blocks); !format) return Err(format.error());
    auto a = LoadFile(acc, inode);
    if (!a) return Err(a.error() == kENOENT ? kRefuseNoInode : a.error());
    if (!blocks.empty())
      if (auto g = RoomForBlocks(blocks); !g) return Err(g.error());
    int64_t delta = 0;
    {
      Use q(S("SELECT COALESCE(SUM(COALESCE(len, length(data), 0)), 0) FROM file_blocks WHERE inode=? AND idx>=?"));
      q->Bind(1, I(inode)).Bind(2, I(offset));
      auto row = q->Step();
      if (!row) return Fail(row.error());
      delta -= q->Int(0);
    }
    std::map<uint64_t, uint64_t> dead;  // segment -> bytes cut away
    if (Segmented()) {
      Use q(S("SELECT seg, SUM(len) FROM file_blocks WHERE inode=? AND idx>=? AND seg IS NOT NULL GROUP BY seg"));
      q->Bind(1, I(inode)).Bind(2, I(offset));
      for (;;) {
        auto row = q->Step();
        if (!row) return Fail(row.error());
        if (!*row) break;
        dead[U(q->Int(0))] += U(q->Int(1));
      }
    }
    {
      Use q(S("DELETE FROM file_blocks WHERE inode=? AND idx>=?"));
      q->Bind(1, I(inode)).Bind(2, I(offset));
      if (auto r = q->Run(); !r) return Fail(r.error());
    }
    if (auto r = SettleDead(dead); !r) return Err(r.error());
    auto put = PutBlocks(inode, blocks);
    if (!put) return Err(put.error());
    delta += *put;
    if (auto r = FinishBlocks(acc, inode, size, numBlks, delta, now); !r) return Err(r.error());
    return CommitData(*tx, inode);
  }

  Out<Space> DiskSpace() override {
    auto d = StatDisk(InDirectory(shared_->path) ? DirOf(shared_->path) : ".");
    if (!d) return Err(kEIO);
    uint64_t freePages = 0;
    {
      Use q(S("PRAGMA freelist_count"));
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (*row) freePages = U(q->Int(0));
    }
    uint64_t keep = shared_->headroom + FileSize(shared_->path + "-wal");
    Space sp;
    sp.total = d->total;
    sp.free = d->free + freePages * kPageSize;
    uint64_t avail = d->avail > keep ? d->avail - keep : 0;
    // In a segment file a block takes its own size (its index row is small);
    // inside the database it takes a page: twice its size on the disk, or
    // one free page there.
    sp.available = Segmented() ? avail : (avail + freePages * kPageSize) / 2;
    return sp;
  }

  Out<void> Sync(uint64_t acc, uint64_t inode) override {
    if (auto a = LoadAttr(acc, inode); !a) return Err(a.error() == kENOENT ? kRefuseNoInode : a.error());
    // Commits are in the WAL file (or, after a checkpoint, in the database
    // file, which the checkpoint synced); syncing the WAL makes them durable.
    // The file's blocks are in the segments written since its last sync.
    // Every change to the file's blocks answered before this request noted
    // its commit number and segments before its answer went out; when the
    // last sync covered that number, the file's data is on disk already.
    uint64_t upTo = 0;
    std::set<uint64_t> segs;
    bool dir = false;
    {
      std::lock_guard lock(shared_->syncMutex);
      upTo = shared_->commits.load();
      auto it = shared_->lastDataCommit.find(inode);
      auto us = shared_->unsyncedSegments.find(inode);
      if (shared_->everSynced && us == shared_->unsyncedSegments.end() &&
          (it == shared_->lastDataCommit.end() || it->second <= shared_->synced))
        return {};
      if (us != shared_->unsyncedSegments.end()) {
        segs = std::move(us->second);
        shared_->unsyncedSegments.erase(us);
      }
      dir = std::exchange(shared_->segmentDirUnsynced, false);
    }
    IoResult<> r;
    if (Segmented()) {
      r = shared_->segments->Sync(segs);
      if (r && dir) r = shared_->segments->SyncDir();
    }
    if (r) r = SyncDatabase();
    std::lock_guard lock(shared_->syncMutex);
    if (!r) {
      // Still to be synced by the next try.
      if (!segs.empty()) shared_->unsyncedSegments[inode].merge(segs);
      shared_->segmentDirUnsynced |= dir;
      VLOG("storage: sync: {}", std::strerror(r.error()));
      return Err(kRefuseSyncFailed);
    }
    if (upTo > shared_->synced) shared_->synced = upTo;
    shared_->everSynced = true;
    std::erase_if(shared_->lastDataCommit, [&](const auto& e) { return e.second <= shared_->synced; });
    return {};
  }

  // Makes every commit so far durable: syncs the WAL file (or, when there is
  // none, the database file).
  IoResult<> SyncDatabase() {
    for (const auto& file : {shared_->path + "-wal", shared_->path}) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      int rc = ::fdatasync(fd);
      int err = errno;
      ::close(fd);
      if (rc != 0) return std::unexpected(err);
      return {};
    }
    return std::unexpected(ENOENT);
  }

  // Once per process and database: makes the segment directory and cuts
  // what an interrupted change left in it (block_segments.h). Inside a write
  // transaction, so that no change of another process (whose appends and
  // commit all happen inside its own) is halfway meanwhile.
  tovel::Result<void> RecoverSegments() {
    std::lock_guard lock(shared_->writeMutex);
    if (!Segmented() || shared_->segmentsRecovered) return {};
    const SegmentDir& dir = *shared_->segments;
    auto fail = [&](int err) { return tovel::Fail("segments " + dir.Path() + ": " + std::strerror(err)); };
    if (auto r = dir.Make(); !r) return fail(r.error());
    auto tx = Transaction::Begin(*db_, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    auto found = dir.List();
    if (!found) return fail(found.error());
    if (!found->empty()) {
      // An earlier process may have left blocks, and the commits that
      // removed segments, in the page cache only: on disk before anything
      // is removed, and before the first Sync may skip a file.
      if (auto r = dir.SyncAll(); !r) return fail(r.error());
      std::unordered_map<uint64_t, uint64_t> committed;
      auto q = db_->Prepare("SELECT id, size FROM block_segments");
      if (!q) return std::unexpected(q.error());
      for (;;) {
        auto row = q->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        committed[U(q->Int(0))] = U(q->Int(1));
      }
      if (auto r = dir.Recover(*found, committed); !r) return fail(r.error());
    }
    shared_->segmentsRecovered = true;
    return tx->Commit();
  }

  // Whether the table has the column: a database made by an older version
  // may lack it.
  tovel::Result<bool> HasColumn(std::string_view table, std::string_view column) {
    auto has = db_->Prepare("SELECT 1 FROM pragma_table_info(?) WHERE name=?");
    if (!has) return std::unexpected(has.error());
    has->Bind(1, table).Bind(2, column);
    auto found = has->Step();
    if (!found) return std::unexpected(found.error());
    return *found;
  }

  tovel::Result<void> Setup() {
    if (auto r = db_->Exec(kPragmas); !r) return r;
    std::lock_guard lock(shared_->writeMutex);
    if (!shared_->spaceKnown) DecideSpace();
    uint64_t walLimit = shared_->headroom ? shared_->headroom : kMaxHeadroom;
    if (auto r = db_->Exec("PRAGMA journal_size_limit=" + std::to_string(walLimit) + ";PRAGMA wal_autocheckpoint=" +
                           std::to_string(walLimit / kPageSize) + ";");
        !r)
      return r;
    if (auto r = db_->Exec(kSchema); !r) return r;
    if (auto r = db_->Exec(kKeyCheckSchema); !r) return r;
    auto version = db_->Prepare("PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    auto row = version->Step();
    if (!row) return std::unexpected(row.error());
    if (*row && version->Int(0) >= kSchemaVersion) return {};
    version->Reset();
    // Another process (an admin command beside the server) may upgrade the
    // same file: the version is read again inside the transaction.
    auto tx = Transaction::Begin(*db_, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(tx.error());
    row = version->Step();
    if (!row) return std::unexpected(row.error());
    int64_t from = *row ? version->Int(0) : 0;
    version->Reset();
    if (from >= kSchemaVersion) return {};
    if (from < 5) {  // first: the recount below reads len
      for (const auto& [column, sql] : kAddSegmentColumns) {
        auto present = HasColumn("file_blocks", column);
        if (!present) return std::unexpected(present.error());
        if (!*present)
          if (auto r = db_->Exec(sql); !r) return r;
      }
      if (auto r = db_->Exec(kSegmentIndex); !r) return r;
    }
    if (from < 2) {
      auto recount = db_->Prepare(kRecountUse);
      if (!recount) return std::unexpected(recount.error());
      recount->Bind(1, I(kNodeCharge));
      if (auto r = recount->Run(); !r) return r;
    }
    if (from < 3) {
      // A new database has the column from kSchema; an older one gets it.
      auto present = HasColumn("accounts", "format");
      if (!present) return std::unexpected(present.error());
      if (!*present)
        if (auto r = db_->Exec(kAddFormat); !r) return r;
    }
    if (from < 4) {
      auto present = HasColumn("nodes", "xattr_count");
      if (!present) return std::unexpected(present.error());
      if (!*present)
        if (auto r = db_->Exec(kAddXattrCount); !r) return r;
      if (auto r = db_->Exec(kRecountXattrs); !r) return r;
    }
    if (auto r = db_->Exec("PRAGMA user_version=" + std::to_string(kSchemaVersion)); !r) return r;
    return tx->Commit();
  }

 private:
  // A write transaction: the process-wide writer lock, then BEGIN IMMEDIATE.
  // While it lives, storage failures are failures of a data-changing request.
  class WriteTx {
   public:
    explicit WriteTx(SqliteStore& s) : store_(&s), lock_(s.shared_->writeMutex) { s.writing_ = true; }
    WriteTx(WriteTx&& o) noexcept
        : store_(std::exchange(o.store_, nullptr)), lock_(std::move(o.lock_)), tx(std::move(o.tx)) {}
    WriteTx& operator=(WriteTx&&) = delete;
    ~WriteTx() {
      if (store_) store_->bt_.reset();  // cuts what was appended unless committed
      tx.reset();                       // rolls back unless committed
      if (!store_) return;
      store_->writing_ = false;
      if (store_->fullHit_) store_->RecoverSpace();
    }

   private:
    SqliteStore* store_;
    std::unique_lock<std::mutex> lock_;

   public:
    std::optional<Transaction> tx;
  };

  Out<WriteTx> BeginWrite() {
    WriteTx w(*this);
    auto t = Transaction::Begin(*db_, "BEGIN IMMEDIATE");
    if (!t) return Fail(t.error());
    w.tx.emplace(std::move(*t));
    if (Segmented()) bt_.emplace(*shared_->segments);
    wasted_ = false;
    return w;
  }

  Out<void> Commit(WriteTx& w) { return CommitAs(w, std::nullopt); }

  // Commits a change to a file's blocks and notes it for Sync.
  Out<void> CommitData(WriteTx& w, uint64_t inode) { return CommitAs(w, inode); }

  Out<void> CommitAs(WriteTx& w, std::optional<uint64_t> dataInode) {
    if (auto r = w.tx->Commit(); !r) return Fail(r.error());
    std::set<uint64_t> written;
    if (bt_) {
      bt_->appender.Keep();
      written = bt_->appender.Touched();
    }
    {
      // Still under the writer lock: commit numbers and commits go in the
      // same order, and a Sync sees a commit's number and segments together.
      std::lock_guard lock(shared_->syncMutex);
      uint64_t n = shared_->commits.fetch_add(1) + 1;
      if (dataInode) {
        shared_->lastDataCommit[*dataInode] = n;
        if (!written.empty()) shared_->unsyncedSegments[*dataInode].merge(written);
      }
      if (bt_ && bt_->madeFile) shared_->segmentDirUnsynced = true;
    }
    if (bt_ && !bt_->doomed.empty()) RemoveSegments(bt_->doomed);
    return {};
  }

  // Removes segment files that a commit left without a row, once that commit
  // is on disk: a crash must not bring back rows whose files are gone.
  void RemoveSegments(std::span<const uint64_t> segs) {
    if (auto r = SyncDatabase(); !r) {
      VLOG("storage: sync before removing segments: {}", std::strerror(r.error()));
      return;  // the next start removes them
    }
    std::unique_lock use(shared_->segmentUse);
    shared_->segments->Remove(segs);
  }

  // A storage failure, logged without any user data. A full disk is told
  // apart; otherwise a failed change is refused as a whole (kRefuseStorage)
  // and a failed read is an I/O error.
  std::unexpected<Code> Fail(const tovel::Error& e) {
    int rc = sqlite3_errcode(db_->Native());
    VLOG("storage: {}", e.msg);
    if (rc == SQLITE_FULL) {
      fullHit_ = writing_;
      return Err(kRefuseNoSpace);
    }
    return Err(writing_ ? kRefuseStorage : kEIO);
  }

  // Sizes the headroom after the data directory's disk and makes the reserve.
  void DecideSpace() {
    shared_->spaceKnown = true;
    if (!InDirectory(shared_->path)) return;
    shared_->segments = std::make_unique<SegmentDir>(SegmentDirPath(shared_->path));
    auto d = StatDisk(DirOf(shared_->path));
    if (!d) return;
    shared_->headroom = std::clamp<uint64_t>(d->total / 16, kMinHeadroom, kMaxHeadroom);
    std::string path = ReservePath(shared_->path);
    shared_->reserveHeld = FileSize(path) >= shared_->headroom ||
                           (d->avail >= 2 * shared_->headroom && MakeReserve(path, shared_->headroom));
  }

  // Makes the reserve file again when it is missing and the disk has room
  // for it and the headroom besides; tried at most once a second.
  void KeepReserve(const Disk& d) {
    std::lock_guard lock(shared_->reserveMutex);
    std::string path = ReservePath(shared_->path);
    if (!shared_->reserveHeld && FileSize(path) >= shared_->headroom) shared_->reserveHeld = true;
    auto now = std::chrono::steady_clock::now();
    if (shared_->reserveHeld || now - shared_->reserveTried < std::chrono::seconds(1)) return;
    shared_->reserveTried = now;
    if (d.avail < 2 * shared_->headroom + FileSize(shared_->path + "-wal")) return;
    shared_->reserveHeld = MakeReserve(path, shared_->headroom);
    if (shared_->reserveHeld) VLOG("storage: disk space reserve made again");
  }

  // Called inside a write transaction that adds about pages pages of data
  // and fileBytes bytes to segment files: refused when the disk would keep
  // less than the headroom free. The new pages go to the WAL first; the next
  // checkpoint copies them and the WAL's other frames into the database
  // file, which grows unless free pages inside it take them.
  Out<void> Room(uint64_t pages, uint64_t fileBytes = 0) {
    if (shared_->headroom == 0) return {};
    auto d = StatDisk(DirOf(shared_->path));
    if (!d) return {};  // cannot tell: SQLite reports a full disk itself
    uint64_t freePages = 0;
    {
      Use q(S("PRAGMA freelist_count"));
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (*row) freePages = U(q->Int(0));
    }
    pages += 4;  // index and interior pages
    uint64_t pending = pages + FileSize(shared_->path + "-wal") / kPageSize;
    uint64_t growth = pending > freePages ? pending - freePages : 0;
    uint64_t need = shared_->headroom + (pages + growth) * kPageSize + fileBytes;
    if (d->avail < need) return Err(kRefuseNoSpace);
    KeepReserve(*d);
    return {};
  }

  // After a change failed on a full disk (rolled back, writer lock held):
  // gives the reserve back to the disk and truncates the WAL, so that
  // removals can go through.
  void RecoverSpace() {
    fullHit_ = false;
    if (!InDirectory(shared_->path)) return;
    {
      std::lock_guard lock(shared_->reserveMutex);
      if (::unlink(ReservePath(shared_->path).c_str()) == 0) VLOG("storage: disk full; space reserve released");
      shared_->reserveHeld = false;
      shared_->reserveTried = std::chrono::steady_clock::now();
    }
    if (auto r = db_->Exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r) VLOG("storage: checkpoint: {}", r.error().msg);
  }

  // Runs a change that frees space; when the disk was too full for it, once
  // more after RecoverSpace.
  template <class F>
  auto Freeing(F change) -> decltype(change()) {
    auto r = change();
    if (!r && r.error() == kRefuseNoSpace) r = change();
    return r;
  }

  Stmt& S(const char* sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    auto s = db_->Prepare(sql);
    if (!s) VFATAL("storage: cannot prepare statement: {}", s.error().msg);  // a fault in the constant SQL
    return stmts_.emplace(sql, std::move(*s)).first->second;
  }

  Out<uint64_t> InsertNode(uint64_t acc, uint64_t parent, std::string_view name, uint32_t mode, Time t) {
    std::array<uint8_t, 16> fuuid{};
    if (auto r = tovel::crypt::RandomBytes(fuuid); !r) return Fail(r.error());
    Use q(S("INSERT INTO nodes(acc_id, parent, name, mode, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, "
            "btime_s, btime_ns, fuuid) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    q->Bind(1, I(acc)).Bind(2, I(parent)).Bind(3, name).Bind(4, int64_t{mode});
    for (int i = 0; i < 4; ++i) q->Bind(5 + 2 * i, t.sec).Bind(6 + 2 * i, t.nsec);
    q->BindBlob(13, std::span<const uint8_t>(fuuid));
    if (auto r = q->Run(); !r) return Fail(r.error());
    return U(db_->LastInsertRowid());
  }

  Out<Attr> LoadAttr(uint64_t acc, uint64_t inode) {
    Use q(S("SELECT inode, mode, flags, size, num_blks, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, "
            "btime_s, btime_ns, xattr_count FROM nodes WHERE inode=? AND acc_id=?"));
    q->Bind(1, I(inode)).Bind(2, I(acc));
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Err(kENOENT);
    return ReadAttr(*q);
  }

  Out<Attr> LoadFile(uint64_t acc, uint64_t inode) {
    auto a = LoadAttr(acc, inode);
    if (a && a->IsDir()) return Err(kEISDIR);
    return a;
  }

  // The account's content format, which the blocks must fit (kRefuseBlockTooLong).
  Out<Format> CheckedFormat(uint64_t acc, std::span<const BlockIn> blocks) {
    auto format = AccountFormat(acc);
    if (!format) return Err(format.error() == kENOENT ? kRefuseNoInode : format.error());  // nowhere for the data to go
    for (const auto& b : blocks)
      if (b.data.size() > MaxStoredBlock(*format)) return Err(kRefuseBlockTooLong);
    return format;
  }

  // The account's content format; kENOENT for no such account.
  Out<Format> AccountFormat(uint64_t acc) {
    Use q(S("SELECT format FROM accounts WHERE id=?"));
    q->Bind(1, I(acc));
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Err(kENOENT);
    auto f = FormatOf(q->Int(0));
    if (!f) return BadFormat(acc);
    return *f;
  }

  // An account whose recorded format this server does not know: its data
  // cannot be measured, so nothing of it is served.
  std::unexpected<Code> BadFormat(uint64_t acc) {
    VLOG("storage: account {} has an unknown content format", acc);
    return Err(writing_ ? kRefuseStorage : kEIO);
  }

  Out<uint64_t> RootOf(uint64_t acc) {
    Use q(S("SELECT root FROM accounts WHERE id=?"));
    q->Bind(1, I(acc));
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Err(kENOENT);
    return U(q->Int(0));
  }

  Out<std::optional<Attr>> Child(uint64_t acc, uint64_t parent, std::string_view name) {
    Use q(S("SELECT inode, mode, flags, size, num_blks, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, "
            "btime_s, btime_ns, xattr_count FROM nodes WHERE acc_id=? AND parent=? AND name=?"));
    q->Bind(1, I(acc)).Bind(2, I(parent)).Bind(3, name);
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (!*row) return std::optional<Attr>{};
    return std::optional<Attr>(ReadAttr(*q));
  }

  // Walks the path from the account's root. Every component but the last
  // must be an existing directory; the last may be missing.
  Out<Resolved> Resolve(uint64_t acc, std::string_view path) {
    auto parts = SplitPath(path);
    if (!parts) return Err(parts.error());
    auto root = RootOf(acc);
    if (!root) return Err(root.error());
    Resolved r;
    if (parts->empty()) {
      auto a = LoadAttr(acc, *root);
      if (!a) return Err(a.error());
      r.attr = *a;
      return r;
    }
    uint64_t dir = *root;
    for (size_t i = 0; i < parts->size(); ++i) {
      auto c = Child(acc, dir, (*parts)[i]);
      if (!c) return Err(c.error());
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

  Out<Attr> Existing(uint64_t acc, std::string_view path) {
    auto r = Resolve(acc, path);
    if (!r) return Err(r.error());
    if (!r->attr) return Err(kENOENT);
    return *r->attr;
  }

  Out<uint64_t> ParentOf(uint64_t inode) {
    Use q(S("SELECT parent FROM nodes WHERE inode=?"));
    q->Bind(1, I(inode));
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (!*row) return uint64_t{0};
    return U(q->Int(0));
  }

  Out<bool> IsEmptyDir(uint64_t acc, uint64_t inode) {
    Use q(S("SELECT 1 FROM nodes WHERE acc_id=? AND parent=? LIMIT 1"));
    q->Bind(1, I(acc)).Bind(2, I(inode));
    auto row = q->Step();
    if (!row) return Fail(row.error());
    return !*row;
  }

  // The value size of an attribute; nothing when the node has no such attribute.
  Out<std::optional<int64_t>> XattrSize(uint64_t inode, std::string_view name) {
    Use q(S("SELECT COALESCE(length(value), 0) FROM xattrs WHERE inode=? AND name=?"));
    q->Bind(1, I(inode)).Bind(2, name);
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (!*row) return std::optional<int64_t>{};
    return std::optional<int64_t>(q->Int(0));
  }

  // Removes a node with its blocks and attributes; a directory must be empty.
  Out<void> DeleteNode(uint64_t acc, const Attr& a) {
    if (a.IsDir()) {
      auto empty = IsEmptyDir(acc, a.inode);
      if (!empty) return Err(empty.error());
      if (!*empty) return Err(kENOTEMPTY);
    }
    int64_t freed = I(kNodeCharge);
    if (Segmented()) {
      {
        Use q(S("SELECT id FROM block_segments WHERE inode=?"));
        q->Bind(1, I(a.inode));
        for (;;) {
          auto row = q->Step();
          if (!row) return Fail(row.error());
          if (!*row) break;
          bt_->doomed.push_back(U(q->Int(0)));
        }
      }
      Use q(S("DELETE FROM block_segments WHERE inode=?"));
      q->Bind(1, I(a.inode));
      if (auto r = q->Run(); !r) return Fail(r.error());
    }
    for (const char* sql : {"SELECT COALESCE(SUM(COALESCE(len, length(data), 0)), 0) FROM file_blocks WHERE inode=?",
                            "SELECT COALESCE(SUM(length(CAST(name AS BLOB)) + COALESCE(length(value), 0)), 0) "
                            "FROM xattrs WHERE inode=?"}) {
      Use q(S(sql));
      q->Bind(1, I(a.inode));
      auto row = q->Step();
      if (!row) return Fail(row.error());
      freed += q->Int(0);
    }
    for (const char* sql : {"DELETE FROM file_blocks WHERE inode=?", "DELETE FROM xattrs WHERE inode=?",
                            "DELETE FROM nodes WHERE inode=?"}) {
      Use q(S(sql));
      q->Bind(1, I(a.inode));
      if (auto r = q->Run(); !r) return Fail(r.error());
    }
    return Charge(acc, -freed);
  }

  Out<void> TouchDir(uint64_t inode, Time now) {
    Use q(S("UPDATE nodes SET mtime_s=?, mtime_ns=?, ctime_s=?, ctime_ns=? WHERE inode=?"));
    q->Bind(1, now.sec).Bind(2, now.nsec).Bind(3, now.sec).Bind(4, now.nsec).Bind(5, I(inode));
    if (auto r = q->Run(); !r) return Fail(r.error());
    return {};
  }

  // An attribute was added (+1), replaced (0) or removed (-1): the count
  // follows, and the change time moves, in one statement.
  Out<void> XattrsChanged(uint64_t inode, int64_t added, Time now) {
    Use q(S("UPDATE nodes SET xattr_count=xattr_count+?, ctime_s=?, ctime_ns=? WHERE inode=?"));
    q->Bind(1, added).Bind(2, now.sec).Bind(3, now.nsec).Bind(4, I(inode));
    if (auto r = q->Run(); !r) return Fail(r.error());
    return {};
  }

  // ---- block data in segment files ----

  bool Segmented() const { return shared_->segments != nullptr; }

  // Room for storing blocks: their rows (about 64 to a page) and data in
  // segment files, or a page each inside the database.
  Out<void> RoomForBlocks(std::span<const BlockIn> blocks) {
    if (!Segmented()) return Room(blocks.size());
    uint64_t bytes = 0;
    for (const auto& b : blocks) bytes += b.data.size();
    return Room(blocks.size() / 64 + 1, bytes);
  }

  // A failed segment file operation inside a write transaction.
  std::unexpected<Code> IoFail(int err) {
    VLOG("storage: segment file: {}", std::strerror(err));
    if (err == ENOSPC || err == EDQUOT) {
      fullHit_ = writing_;
      return Err(kRefuseNoSpace);
    }
    return Err(writing_ ? kRefuseStorage : kEIO);
  }

  // Where an appended piece went.
  struct Extent {
    uint64_t seg = 0, pos = 0, len = 0;
  };

  // Appends the pieces to the file's last segment, or to new ones where that
  // is full or is avoid, after the committed ends; records the segments' new
  // sizes. Answers where each piece went.
  Out<std::vector<Extent>> AppendData(uint64_t inode, std::span<const std::string_view> pieces, uint64_t avoid = 0) {
    uint64_t seg = 0, end = 0;
    {
      Use q(S("SELECT id, size FROM block_segments WHERE inode=? ORDER BY id DESC LIMIT 1"));
      q->Bind(1, I(inode));
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (*row && U(q->Int(0)) != avoid && U(q->Int(1)) < kSegmentMax) {
        seg = U(q->Int(0));
        end = U(q->Int(1));
      }
    }
    std::vector<Extent> out;
    out.reserve(pieces.size());
    uint64_t start = end;
    size_t from = 0;
    // Writes pieces [from, to) at start of seg and records its new size.
    auto flush = [&](size_t to) -> Out<void> {
      if (seg == 0) return {};
      if (auto r = bt_->appender.Append(seg, start, pieces.subspan(from, to - from)); !r) return IoFail(r.error());
      Use q(S("UPDATE block_segments SET size=? WHERE id=?"));
      q->Bind(1, I(end)).Bind(2, I(seg));
      if (auto r = q->Run(); !r) return Fail(r.error());
      from = to;
      return {};
    };
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (seg == 0 || (end > 0 && end + pieces[i].size() > kSegmentMax)) {
        if (auto r = flush(i); !r) return Err(r.error());
        Use q(S("INSERT INTO block_segments(inode) VALUES(?)"));
        q->Bind(1, I(inode));
        if (auto r = q->Run(); !r) return Fail(r.error());
        seg = U(db_->LastInsertRowid());
        start = end = 0;
        bt_->madeFile = true;
      }
      out.push_back({seg, end, pieces[i].size()});
      end += pieces[i].size();
    }
    if (auto r = flush(pieces.size()); !r) return Err(r.error());
    return out;
  }

  // Adds bytes that no block refers to any more to their segments; a
  // segment left with nothing alive loses its row, and its file goes after
  // the commit.
  Out<void> SettleDead(const std::map<uint64_t, uint64_t>& dead) {
    for (const auto& [seg, bytes] : dead) {
      bool empty = false;
      {
        Use q(S("UPDATE block_segments SET dead=dead+? WHERE id=? RETURNING dead>=size"));
        q->Bind(1, I(bytes)).Bind(2, I(seg));
        auto row = q->Step();
        if (!row) return Fail(row.error());
        empty = *row && q->Int(0) != 0;
      }
      if (!empty) {
        wasted_ = true;
        continue;
      }
      Use q(S("DELETE FROM block_segments WHERE id=?"));
      q->Bind(1, I(seg));
      if (auto r = q->Run(); !r) return Fail(r.error());
      bt_->doomed.push_back(seg);
    }
    return {};
  }

  // Stores blocks of a file, replacing those of the same index; answers how
  // many bytes the account's use grew. The data goes to the file's segments
  // (in one write), the rows name where.
  Out<int64_t> PutBlocks(uint64_t inode, std::span<const BlockIn> blocks) {
    int64_t delta = 0;
    if (!Segmented()) {
      for (const auto& b : blocks) {
        auto d = PutBlock(inode, b);
        if (!d) return Err(d.error());
        delta += *d;
      }
      return delta;
    }
    std::vector<std::string_view> pieces;
    pieces.reserve(blocks.size());
    for (const auto& b : blocks) pieces.push_back(b.data);
    auto ext = AppendData(inode, pieces);
    if (!ext) return Err(ext.error());
    std::map<uint64_t, uint64_t> dead;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const BlockIn& b = blocks[i];
      {
        Use q(S("SELECT COALESCE(len, length(data), 0), seg FROM file_blocks WHERE inode=? AND idx=?"));
        q->Bind(1, I(inode)).Bind(2, I(b.index));
        auto row = q->Step();
        if (!row) return Fail(row.error());
        if (*row) {
          delta -= q->Int(0);
          if (!q->IsNull(1)) dead[U(q->Int(1))] += U(q->Int(0));
        }
      }
      Digest h = HashOf(b.data);
      Use q(S("INSERT INTO file_blocks(inode, idx, hash, data, seg, pos, len) VALUES(?,?,?,NULL,?,?,?) "
              "ON CONFLICT(inode, idx) DO UPDATE SET hash=excluded.hash, data=NULL, seg=excluded.seg, "
              "pos=excluded.pos, len=excluded.len"));
      q->Bind(1, I(inode)).Bind(2, I(b.index)).BindBlob(3, DigestView(h));
      q->Bind(4, I((*ext)[i].seg)).Bind(5, I((*ext)[i].pos)).Bind(6, I((*ext)[i].len));
      if (auto r = q->Run(); !r) return Fail(r.error());
      delta += static_cast<int64_t>(b.data.size());
    }
    if (auto r = SettleDead(dead); !r) return Err(r.error());
    return delta;
  }

  // When the file's segments are worth it, moves the live blocks of the
  // most wasted one to its last segment and removes the old file. That one
  // is at least as wasted as the file, so at most half a segment is copied:
  // the work a request adds stays bounded; the others follow with the
  // file's next changes. A segment written over from start to end is gone
  // before it is copied (its file goes when nothing in it lives). The moved blocks may have been flushed
  // already, so their new copy and its directory entry are on disk before
  // the index names them. A failure leaves everything as it was.
  void Compact(uint64_t inode) {
    if (!Segmented()) return;
    auto tx = BeginWrite();
    if (!tx) return;
    {
      Use q(S("SELECT COALESCE(SUM(size), 0), COALESCE(SUM(dead), 0) FROM block_segments WHERE inode=?"));
      q->Bind(1, I(inode));
      auto row = q->Step();
      if (!row || !*row || !WorthCompacting(U(q->Int(0)), U(q->Int(1)))) return;
    }
    uint64_t seg = 0;
    {
      Use q(S("SELECT id FROM block_segments WHERE inode=? ORDER BY dead DESC LIMIT 1"));
      q->Bind(1, I(inode));
      auto row = q->Step();
      if (!row || !*row) return;
      seg = U(q->Int(0));
    }
    std::vector<uint64_t> idxs;
    std::vector<std::string> datas;
    uint64_t live = 0;
    {
      SegmentReader reader(*shared_->segments, 64 * kLongestStoredBlock);
      Use q(S("SELECT idx, pos, len FROM file_blocks WHERE seg=? ORDER BY pos"));
      q->Bind(1, I(seg));
      for (;;) {
        auto row = q->Step();
        if (!row) return;
        if (!*row) break;
        auto d = reader.Read(seg, U(q->Int(1)), static_cast<uint32_t>(q->Int(2)));
        if (!d) {
          VLOG("storage: compacting segment {}: {}", seg, std::strerror(d.error()));
          return;
        }
        idxs.push_back(U(q->Int(0)));
        datas.emplace_back(*d);
        live += d->size();
      }
    }
    if (!Room(idxs.size() / 64 + 1, live)) return;  // stays until there is room
    std::vector<std::string_view> pieces(datas.begin(), datas.end());
    auto ext = AppendData(inode, pieces, seg);
    if (!ext) return;
    for (size_t i = 0; i < idxs.size(); ++i) {
      Use q(S("UPDATE file_blocks SET seg=?, pos=? WHERE inode=? AND idx=?"));
      q->Bind(1, I((*ext)[i].seg)).Bind(2, I((*ext)[i].pos)).Bind(3, I(inode)).Bind(4, I(idxs[i]));
      if (auto r = q->Run(); !r) return;
    }
    {
      Use q(S("DELETE FROM block_segments WHERE id=?"));
      q->Bind(1, I(seg));
      if (auto r = q->Run(); !r) return;
    }
    bt_->doomed.push_back(seg);
    auto synced = bt_->appender.SyncData();
    if (synced && bt_->madeFile) synced = shared_->segments->SyncDir();
    if (!synced) {
      VLOG("storage: compacting segment {}: {}", seg, std::strerror(synced.error()));
      return;
    }
    (void)Commit(*tx);
  }

  // Stores one block inside the database; answers how many bytes the account's use grew.
  Out<int64_t> PutBlock(uint64_t inode, const BlockIn& b) {
    int64_t old = 0;
    {
      Use q(S("SELECT COALESCE(length(data), 0) FROM file_blocks WHERE inode=? AND idx=?"));
      q->Bind(1, I(inode)).Bind(2, I(b.index));
      auto row = q->Step();
      if (!row) return Fail(row.error());
      if (*row) old = q->Int(0);
    }
    Digest h = HashOf(b.data);
    Use q(S("INSERT INTO file_blocks(inode, idx, hash, data) VALUES(?,?,?,?) ON CONFLICT(inode, idx) DO UPDATE SET "
            "hash=excluded.hash, data=excluded.data"));
    q->Bind(1, I(inode)).Bind(2, I(b.index)).BindBlob(3, DigestView(h)).BindBlob(4, b.data);
    if (auto r = q->Run(); !r) return Fail(r.error());
    return static_cast<int64_t>(b.data.size()) - old;
  }

  // Sets the file's size and block count, charges the account and checks its quota.
  Out<void> FinishBlocks(uint64_t acc, uint64_t inode, uint64_t size, uint64_t numBlks, int64_t delta, Time now) {
    {
      Use q(S("UPDATE nodes SET size=?, num_blks=?, mtime_s=?, mtime_ns=?, ctime_s=?, ctime_ns=? WHERE inode=?"));
      q->Bind(1, I(size)).Bind(2, I(numBlks)).Bind(3, now.sec).Bind(4, now.nsec).Bind(5, now.sec).Bind(6, now.nsec);
      q->Bind(7, I(inode));
      if (auto r = q->Run(); !r) return Fail(r.error());
    }
    return Charge(acc, delta);
  }

  // Adds delta bytes to the account's use. Growth that takes the account past
  // its quota is refused (the caller's transaction then stores nothing);
  // shrinking never is, even past the quota.
  Out<void> Charge(uint64_t acc, int64_t delta) {
    if (delta == 0) return {};
    Use q(S("UPDATE accounts SET used=MAX(0, used+?) WHERE id=? RETURNING quota, used"));
    q->Bind(1, delta).Bind(2, I(acc));
    auto row = q->Step();
    if (!row) return Fail(row.error());
    if (*row && delta > 0 && q->Int(0) > 0 && q->Int(1) > q->Int(0)) return Err(kRefuseQuota);
    return {};
  }

  // The segment file work of the open write transaction.
  struct BlockTx {
    explicit BlockTx(const SegmentDir& dir) : appender(dir) {}
    SegmentAppender appender;
    std::vector<uint64_t> doomed;  // segments whose rows went: their files go after the commit
    bool madeFile = false;         // a segment was started
  };

  std::shared_ptr<SqliteShared> shared_;
  std::unique_ptr<Db> db_;
  std::optional<BlockTx> bt_;  // while a write transaction is open, for a database with segments
  std::unordered_map<const char*, Stmt> stmts_;
  bool writing_ = false;  // a write transaction is open
  bool fullHit_ = false;  // it failed on a full disk
  bool wasted_ = false;   // its change left dead bytes in a segment that stays (Compact may be worth it)
};

}  // namespace

tovel::Result<std::unique_ptr<Store>> OpenSqliteStore(std::shared_ptr<SqliteShared> shared) {
  auto db = Db::Open(shared->path);
  if (!db) return std::unexpected(db.error());
  auto store = std::make_unique<SqliteStore>(shared, std::move(*db));
  if (auto r = store->Setup(); !r) return tovel::Fail("database " + shared->path + ": " + r.error().msg);
  if (auto r = store->RecoverSegments(); !r) return tovel::Fail("database " + shared->path + ": " + r.error().msg);
  return store;
}

}  // namespace vornsrv
