#include "vornsrv/sqlite/schema.h"

#include <string>

#include "vornsrv/key_checks.h"
#include "vornsrv/sqlite/replies.h"
#include "vornsrv/sqlite/space.h"

namespace vornsrv::sqlite {
namespace {

// The page size (kPageSize) is set before the first table exists.
constexpr char kPragmas[] =
    "PRAGMA page_size=8192;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA cache_size=-16384;"
    // What a statement keeps aside (the rows a DELETE ... RETURNING answers)
    // stays in memory: no temporary file.
    "PRAGMA temp_store=MEMORY;"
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

// Whether the table has the column: a database made by an older version
// may lack it.
tovel::Result<bool> HasColumn(Db& db, std::string_view table, std::string_view column) {
  auto has = db.Prepare("SELECT 1 FROM pragma_table_info(?) WHERE name=?");
  if (!has) return std::unexpected(has.error());
  has->Bind(1, table).Bind(2, column);
  auto found = has->Step();
  if (!found) return std::unexpected(found.error());
  return *found;
}

}  // namespace

tovel::Result<void> PrepareDatabase(Connection& c) {
  Db& db = c.Database();
  if (auto r = db.Exec(kPragmas); !r) return r;
  std::lock_guard lock(c.Shared().writeMutex);
  if (!c.Shared().spaceKnown) DecideSpace(c.Shared());
  uint64_t walLimit = WalLimit(c.Shared());
  if (auto r = db.Exec("PRAGMA journal_size_limit=" + std::to_string(walLimit) + ";PRAGMA wal_autocheckpoint=" +
                       std::to_string(walLimit / kPageSize) + ";");
      !r)
    return r;
  if (auto r = db.Exec(kSchema); !r) return r;
  if (auto r = db.Exec(kKeyCheckSchema); !r) return r;
  if (auto r = db.Exec(kReplySchema); !r) return r;
  auto version = db.Prepare("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  auto row = version->Step();
  if (!row) return std::unexpected(row.error());
  if (*row && version->Int(0) >= kSchemaVersion) return {};
  version->Reset();
  // Another process (an admin command beside the server) may upgrade the
  // same file: the version is read again inside the transaction.
  auto tx = Transaction::Begin(db, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  row = version->Step();
  if (!row) return std::unexpected(row.error());
  int64_t from = *row ? version->Int(0) : 0;
  version->Reset();
  if (from >= kSchemaVersion) return {};
  if (from < 5) {  // first: the recount below reads len
    for (const auto& [column, sql] : kAddSegmentColumns) {
      auto present = HasColumn(db, "file_blocks", column);
      if (!present) return std::unexpected(present.error());
      if (!*present)
        if (auto r = db.Exec(sql); !r) return r;
    }
    if (auto r = db.Exec(kSegmentIndex); !r) return r;
  }
  if (from < 2) {
    auto recount = db.Prepare(kRecountUse);
    if (!recount) return std::unexpected(recount.error());
    recount->Bind(1, I(kNodeCharge));
    if (auto r = recount->Run(); !r) return r;
  }
  if (from < 3) {
    // A new database has the column from kSchema; an older one gets it.
    auto present = HasColumn(db, "accounts", "format");
    if (!present) return std::unexpected(present.error());
    if (!*present)
      if (auto r = db.Exec(kAddFormat); !r) return r;
  }
  if (from < 4) {
    auto present = HasColumn(db, "nodes", "xattr_count");
    if (!present) return std::unexpected(present.error());
    if (!*present)
      if (auto r = db.Exec(kAddXattrCount); !r) return r;
    if (auto r = db.Exec(kRecountXattrs); !r) return r;
  }
  if (auto r = db.Exec("PRAGMA user_version=" + std::to_string(kSchemaVersion)); !r) return r;
  return tx->Commit();
}

}  // namespace vornsrv::sqlite
