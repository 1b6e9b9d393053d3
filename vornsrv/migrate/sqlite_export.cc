/*
 * Streams the metadata rows of a SQLite data directory to visitors and loads block data one file
 * at a time. Open checks the schema version and begins a read transaction that lasts until the
 * object is destroyed, so rows, digests and counts describe the same moment. The visitor methods
 * prepare a query and let EachRow step it. For block data, BlockFiles gives the inodes, and Blocks
 * then fetches one file's data from the database or the segment files and checks it against the
 * recorded digests.
 */
#include "vornsrv/migrate/sqlite_export.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "tovellib/crypt/crypt.h"
#include "tovellib/errno_error.h"
#include "vornsrv/sqlite/store.h"

namespace vornsrv::migrate {
namespace {

using tovel::sqlite::Db;
using tovel::sqlite::Stmt;

// SQLite integers are signed. The cast keeps the bits, so -1 becomes 2^64-1, and the casts in
// Blocks and Digests turn an inode back into the stored value.
uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }

// Raises no error for a blob of the wrong size: a longer one is cut and a shorter one leaves the
// rest zero, so 20 bytes fill only the first 20 of the 32.
Digest DigestAt(const Stmt& s, int col) {
  Digest d{};
  std::string b = s.BlobString(col);
  std::copy_n(b.begin(), std::min(b.size(), d.size()), d.begin());
  return d;
}

// Runs q and calls row for every row it yields.
template <class F>
tovel::Result<void> EachRow(Stmt& q, F&& row) {
  // row takes no argument: it reads the columns from q, which stays on the current row until the
  // next Step. The first error, from SQLite or from row, ends the loop; rows already visited are
  // not undone.
  for (;;) {
    auto more = q.Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto r = row(); !r) return r;
  }
}

// Nodes parents first (a node whose parent is gone comes last), so that a
// target that checks parents takes them in this order.
constexpr char kNodes[] = R"sql(
WITH RECURSIVE depth(inode, d) AS (
  SELECT inode, 0 FROM nodes WHERE parent = 0
  UNION ALL SELECT n.inode, depth.d + 1 FROM nodes n JOIN depth ON n.parent = depth.inode)
SELECT n.acc_id, n.parent, n.name, n.inode, n.mode, n.flags, n.size, n.num_blks,
       n.atime_s, n.atime_ns, n.mtime_s, n.mtime_ns, n.ctime_s, n.ctime_ns, n.btime_s, n.btime_ns,
       n.xattr_count, n.fuuid
FROM nodes n LEFT JOIN depth ON depth.inode = n.inode
ORDER BY COALESCE(depth.d, 9223372036854775807), n.inode
)sql";

// A path as the path of a file: URI ('%', '?' and '#' escaped).
std::string UriPath(const std::string& path) {
  // One pass over the input, so the '%' of an added escape is not escaped again: /data/a#1 becomes
  // /data/a%231. Unescaped, '?' or '#' would end the file name there.
  std::string out;
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

}  // namespace

// The parameter dbPath is already moved from when segments_ is made, so the member dbPath_ is
// used. That relies on dbPath_ being declared before segments_ in the class.
SqliteExport::SqliteExport(std::string dbPath, std::unique_ptr<Db> db)
    : dbPath_(std::move(dbPath)), db_(std::move(db)), segments_(SegmentDirPath(dbPath_)) {}

SqliteExport::~SqliteExport() {
  // Ends the read transaction begun in Open. Nothing was written, so the result does not matter.
  if (db_) (void)db_->Exec("COMMIT");
}

tovel::Result<std::unique_ptr<SqliteExport>> SqliteExport::Open(const std::string& dataDir) {
  std::string path = dataDir + "/vornsrv.db";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return tovel::FailErrno(dataDir + " holds no vornsrv.db");
  // Read-only, and never the last connection's checkpoint on close: the
  // source's files keep their bytes. A database whose server stopped cleanly
  // has no WAL: it is opened as immutable, so that SQLite makes no -wal and
  // -shm files beside it either. One with a WAL (its server was killed) is
  // read with the WAL, whose index file SQLite then keeps up to date.
  bool walLeft = ::stat((path + "-wal").c_str(), &st) == 0 || ::stat((path + "-shm").c_str(), &st) == 0;
  auto db = Db::Open(walLeft ? path : "file:" + UriPath(path) + "?immutable=1",
                     SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI);
  if (!db) return std::unexpected(db.error());
  sqlite3_db_config((*db)->Native(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::unique_ptr<SqliteExport> e(new SqliteExport(path, std::move(*db)));
  // One read transaction for the whole copy: counts and rows of one moment.
  if (auto r = e->db_->Exec("BEGIN"); !r) return tovel::Fail(path + ": " + r.error().msg);
  // BEGIN alone takes no snapshot; SQLite takes it at the first read, which is this one. The
  // version checked is therefore that of the rows read later.
  auto v = e->Prepare("PRAGMA user_version");
  if (!v) return std::unexpected(v.error());
  auto row = v->Step();
  if (!row) return tovel::Fail(path + ": " + row.error().msg);
  // No row counts as version 0 and is refused as older. With kSourceSchema at 5, both 4 and 6 are
  // refused, each with its own advice.
  int64_t version = *row ? v->Int(0) : 0;
  if (version < kSourceSchema)
    return tovel::Fail(path + " is of an older version (" + std::to_string(version) +
                       "): run the current vornsrv on it once (vornsrv serve, then stop it), then migrate");
  if (version > kSourceSchema)
    return tovel::Fail(path + " is of a newer version (" + std::to_string(version) +
                       ") than this vornsrv reads: migrate with the vornsrv that wrote it");
  // The table may be absent even at the right schema version, so it is looked up once here, and
  // the answer decides which query Accounts runs.
  auto t = e->Prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='account_key_checks'");
  if (!t) return std::unexpected(t.error());
  auto has = t->Step();
  if (!has) return tovel::Fail(path + ": " + has.error().msg);
  e->keyChecks_ = *has;
  return e;
}

tovel::Result<Stmt> SqliteExport::Prepare(std::string_view sql) {
  auto s = db_->Prepare(sql);
  if (!s) return tovel::Fail(dbPath_ + ": " + s.error().msg);
  return s;
}

tovel::Result<void> SqliteExport::Accounts(const RowVisitor<AccountRow>& visit) {
  // Both queries yield the same nine columns, so the code below need not know which one ran:
  // without the table, column 8 is a constant NULL. The LEFT JOIN keeps accounts that have no key
  // check.
  auto q = Prepare(keyChecks_ ? "SELECT a.id, a.email, a.nickname, a.quota, a.used, a.root, a.created, a.format, "
                                "k.key_check FROM accounts a LEFT JOIN account_key_checks k ON k.acc_id = a.id "
                                "ORDER BY a.id"
                              : "SELECT id, email, nickname, quota, used, root, created, format, NULL FROM accounts "
                                "ORDER BY id");
  if (!q) return std::unexpected(q.error());
  return EachRow(*q, [&]() -> tovel::Result<void> {
    auto format = FormatOf(q->Int(7));
    if (!format) return tovel::Fail("account " + std::to_string(q->Int(0)) + " has an unknown format");
    return visit({U(q->Int(0)), q->Text(1), q->Text(2), U(q->Int(3)), U(q->Int(4)), U(q->Int(5)), q->Int(6), *format,
                  q->BlobString(8)});
  });
}

tovel::Result<void> SqliteExport::Keys(const RowVisitor<KeyRow>& visit) {
  auto q = Prepare("SELECT id, acc_id, public_key, label, created FROM signing_keys ORDER BY id");
  if (!q) return std::unexpected(q.error());
  return EachRow(*q, [&] { return visit({U(q->Int(0)), U(q->Int(1)), q->BlobString(2), q->Text(3), q->Int(4)}); });
}

tovel::Result<void> SqliteExport::Codes(const RowVisitor<CodeRow>& visit) {
  auto q = Prepare("SELECT code_hash, acc_id, label, expires FROM enrolment_codes ORDER BY code_hash");
  if (!q) return std::unexpected(q.error());
  return EachRow(*q, [&] { return visit({DigestAt(*q, 0), U(q->Int(1)), q->Text(2), q->Int(3)}); });
}

tovel::Result<void> SqliteExport::Signins(const RowVisitor<SigninRow>& visit) {
  auto q = Prepare("SELECT digest, expires FROM used_signins ORDER BY digest");
  if (!q) return std::unexpected(q.error());
  return EachRow(*q, [&] { return visit({DigestAt(*q, 0), q->Int(1)}); });
}

tovel::Result<void> SqliteExport::Nodes(const RowVisitor<NodeRow>& visit) {
  // Depth decides the order before the inode does: a file with inode 5 moved into a top-level
  // directory with inode 6 has depth 2 against 1, and so comes after it.
  auto q = Prepare(kNodes);
  if (!q) return std::unexpected(q.error());
  return EachRow(*q, [&] {
    NodeRow n;
    n.accId = U(q->Int(0));
    n.parent = U(q->Int(1));
    n.name = q->Text(2);
    Attr& a = n.attr;
    a.inode = U(q->Int(3));
    a.mode = static_cast<uint32_t>(q->Int(4));
    a.flags = static_cast<uint32_t>(q->Int(5));
    a.size = U(q->Int(6));
    a.numBlks = U(q->Int(7));
    a.atime = {q->Int(8), static_cast<int32_t>(q->Int(9))};
    a.mtime = {q->Int(10), static_cast<int32_t>(q->Int(11))};
    a.ctime = {q->Int(12), static_cast<int32_t>(q->Int(13))};
    a.btime = {q->Int(14), static_cast<int32_t>(q->Int(15))};
    a.xattrs = static_cast<uint32_t>(q->Int(16));
    n.fuuid = q->BlobString(17);
    return visit(n);
  });
}

tovel::Result<void> SqliteExport::Xattrs(const RowVisitor<XattrRow>& visit) {
  auto q = Prepare("SELECT inode, name, value FROM xattrs ORDER BY inode, name");
  if (!q) return std::unexpected(q.error());
  return EachRow(*q, [&] { return visit({U(q->Int(0)), q->Text(1), q->BlobString(2)}); });
}

tovel::Result<std::vector<std::pair<uint64_t, uint64_t>>> SqliteExport::BlockFiles() {
  auto q = Prepare("SELECT inode, COUNT(*) FROM file_blocks GROUP BY inode ORDER BY inode");
  if (!q) return std::unexpected(q.error());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  auto r = EachRow(*q, [&]() -> tovel::Result<void> {
    out.emplace_back(U(q->Int(0)), U(q->Int(1)));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

tovel::Result<std::vector<BlockRow>> SqliteExport::Blocks(uint64_t inode) {
  auto q = Prepare("SELECT idx, hash, data, seg, pos, len FROM file_blocks WHERE inode = ? ORDER BY idx");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, static_cast<int64_t>(inode));
  SegmentReader reader(segments_, 1 << 20);
  std::vector<BlockRow> out;
  auto r = EachRow(*q, [&]() -> tovel::Result<void> {
    BlockRow b{U(q->Int(0)), {}, DigestAt(*q, 1)};
    std::string where = "block " + std::to_string(b.index) + " of inode " + std::to_string(inode);
    if (q->IsNull(3)) {
      b.data = q->BlobString(2);
    } else {
      auto data = reader.Read(U(q->Int(3)), U(q->Int(4)), static_cast<uint32_t>(q->Int(5)));
      if (!data) return tovel::Fail(where + ": cannot read its segment file: " + std::strerror(data.error()));
      b.data.assign(*data);
    }
    // Done for inline and segment data alike, so damage is reported with its block and inode
    // rather than copied on. One bad block fails the whole call, and the blocks read before it are
    // dropped.
    if (tovel::crypt::Sha256(tovel::crypt::AsBytes(b.data)) != b.hash)
      return tovel::Fail(where + ": the source's data does not match its digest");
    out.push_back(std::move(b));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

tovel::Result<std::vector<std::pair<uint64_t, Digest>>> SqliteExport::Digests(uint64_t inode) {
  // Reads the recorded digests without touching the data, in the same order as Blocks.
  auto q = Prepare("SELECT idx, hash FROM file_blocks WHERE inode = ? ORDER BY idx");
  if (!q) return std::unexpected(q.error());
  q->Bind(1, static_cast<int64_t>(inode));
  std::vector<std::pair<uint64_t, Digest>> out;
  auto r = EachRow(*q, [&]() -> tovel::Result<void> {
    out.emplace_back(U(q->Int(0)), DigestAt(*q, 1));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

tovel::Result<StoreCounts> SqliteExport::Counts() {
  // The byte total takes len when it is set, else the length of data, else 0: a row with len 4124
  // and one with 1000 bytes in data make 5124. The outer COALESCE covers an empty table, for which
  // SUM gives NULL.
  auto q = Prepare(
      "SELECT (SELECT COUNT(*) FROM accounts), (SELECT COUNT(*) FROM signing_keys), "
      "(SELECT COUNT(*) FROM enrolment_codes), (SELECT COUNT(*) FROM used_signins), (SELECT COUNT(*) FROM nodes), "
      "(SELECT COUNT(*) FROM xattrs), (SELECT COUNT(*) FROM file_blocks), "
      "(SELECT COALESCE(SUM(COALESCE(len, length(data), 0)), 0) FROM file_blocks)");
  if (!q) return std::unexpected(q.error());
  auto row = q->Step();
  if (!row || !*row) return tovel::Fail(dbPath_ + ": cannot count the rows");
  return StoreCounts{U(q->Int(0)), U(q->Int(1)), U(q->Int(2)), U(q->Int(3)),
                     U(q->Int(4)), U(q->Int(5)), U(q->Int(6)), U(q->Int(7))};
}

}  // namespace vornsrv::migrate
