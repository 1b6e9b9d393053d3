#include "tovelcli/cache.h"

#include <fmt/format.h>

#include <climits>
#include <ctime>

#include "tovellib/crypt/crypt.h"
#include "tovellib/log.h"

namespace tovelcli {

namespace sql = tovel::sqlite;
using tovel::Fail;

namespace {

constexpr char kCreateFiles[] =
    "CREATE TABLE IF NOT EXISTS `cached_files` (`inode` integer,`fuuid` blob,`atime` datetime,"
    "PRIMARY KEY (`inode`))";
constexpr char kCreateFuuidIndex[] = "CREATE UNIQUE INDEX IF NOT EXISTS `uni_fuuid` ON `cached_files`(`fuuid`)";
constexpr char kCreateBlocks[] =
    "CREATE TABLE IF NOT EXISTS `cached_file_blocks` (`inode` integer,`offset` integer,`data` blob,"
    "PRIMARY KEY (`inode`,`offset`))";

// Rows per multi-row statement, well under SQLite's limit on bound parameters.
constexpr size_t kRowsPerInsert = 300;
constexpr size_t kInodesPerDelete = 500;

// SQLite integers are signed 64-bit: larger values can't be stored.
Result<int64_t> ToSql(uint64_t v) {
  if (v > uint64_t(INT64_MAX)) return Fail("sql: uint64 values with high bit set are not supported");
  return static_cast<int64_t>(v);
}

std::string Placeholders(size_t n, std::string_view one) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += one;
  }
  return out;
}

std::string AsString(const std::array<uint8_t, 32>& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

}  // namespace

std::string FormatAtime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    sec -= 1;
  }
  time_t tt = static_cast<time_t>(sec);
  tm local{};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.' + digits;
  }
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

std::unique_ptr<Cache> Cache::Init(const std::string& path) {
  auto cache = Open(path);
  if (!cache) VFATAL("{}", cache.error().msg);
  return std::move(*cache);
}

Result<std::unique_ptr<Cache>> Cache::Open(const std::string& path) {
  auto db = sql::Db::Open(path);
  if (!db) return std::unexpected(db.error());
  // Write-ahead logging: with synchronous=NORMAL a commit then needs no fsync
  // (only checkpoints do), while the tables stay the same and a crash of the
  // program loses nothing committed. Every cached read commits an atime update.
  if (auto r = (*db)->Exec("PRAGMA journal_mode = WAL"); !r) return std::unexpected(r.error());
  if (auto r = (*db)->Exec("PRAGMA synchronous = NORMAL"); !r) return std::unexpected(r.error());
  // Replacing a range of cached (sealed) blocks should not also write zeros
  // over every page it frees, which SQLite as Debian builds it does.
  if (auto r = (*db)->Exec("PRAGMA secure_delete = FAST"); !r) return std::unexpected(r.error());
  // Cached reads store up to 512 KiB each: checkpoint (two syncs) every 64 MiB
  // of WAL instead of every 4 MiB, and cut the file back to that afterwards.
  if (auto r = (*db)->Exec("PRAGMA wal_autocheckpoint = 16384"); !r) return std::unexpected(r.error());
  if (auto r = (*db)->Exec("PRAGMA journal_size_limit = 67108864"); !r) return std::unexpected(r.error());
  std::unique_ptr<Cache> cache(new Cache(std::move(*db)));
  if (auto r = cache->setup(); !r) return std::unexpected(r.error());
  return cache;
}

Result<void> Cache::setup() {
  std::lock_guard lock(mu_);
  auto tx = sql::Transaction::Begin(*db_, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());
  for (const char* ddl : {kCreateFiles, kCreateFuuidIndex, kCreateBlocks})
    if (auto r = db_->Exec(ddl); !r) return r;

  auto cutoff = FormatAtime(std::chrono::system_clock::now() - kCacheMaxAge);
  auto del = db_->Prepare("DELETE FROM `cached_files` WHERE atime < ? RETURNING `inode`");
  if (!del) return std::unexpected(del.error());
  del->Bind(1, std::string_view(cutoff));
  std::vector<int64_t> gone;
  for (;;) {
    auto row = del->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    gone.push_back(del->Int(0));
  }
  for (size_t i = 0; i < gone.size(); i += kInodesPerDelete) {
    size_t n = std::min(kInodesPerDelete, gone.size() - i);
    auto blocks = db_->Prepare("DELETE FROM `cached_file_blocks` WHERE inode IN (" + Placeholders(n, "?") + ")");
    if (!blocks) return std::unexpected(blocks.error());
    for (size_t k = 0; k < n; ++k) blocks->Bind(static_cast<int>(k + 1), gone[i + k]);
    if (auto r = blocks->Run(); !r) return r;
  }
  return tx->Commit();
}

CachedRange Cache::ReadCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count) {
  CachedRange out;
  std::lock_guard lock(mu_);
  auto sqlInode = ToSql(inode);
  if (!sqlInode) return out;
  auto tx = sql::Transaction::Begin(*db_, "BEGIN IMMEDIATE");
  if (!tx) return out;

  auto find = db_->Prepare("SELECT `fuuid` FROM `cached_files` WHERE `inode` = ? LIMIT 1");
  if (!find) return out;
  find->Bind(1, *sqlInode);
  auto row = find->Step();
  if (!row || !*row) return out;  // not cached (or the lookup failed): nothing to report
  std::string fuuid = find->BlobString(0);

  // From here on a failure undoes the transaction and keeps only the fuuid.
  auto partial = [&] {
    CachedRange r;
    r.fuuid = fuuid;
    return r;
  };
  auto touch = db_->Prepare("UPDATE `cached_files` SET `fuuid` = ?, `atime` = ? WHERE `inode` = ?");
  if (!touch) return partial();
  std::string now = FormatAtime(std::chrono::system_clock::now());
  touch->BindBlob(1, std::string_view(fuuid)).Bind(2, std::string_view(now)).Bind(3, *sqlInode);
  if (!touch->Run()) return partial();

  auto end = ToSql(offset + count);
  auto first = ToSql(offset);
  if (!end || !first || offset + count < offset) return partial();
  auto sel = db_->Prepare(
      "SELECT `offset`, `data` FROM `cached_file_blocks` WHERE inode = ? and offset >= ? and offset < ? "
      "ORDER BY offset asc");
  if (!sel) return partial();
  sel->Bind(1, *sqlInode).Bind(2, *first).Bind(3, *end);
  out.fuuid = fuuid;
  for (;;) {
    auto next = sel->Step();
    if (!next) return partial();
    if (!*next) break;
    uint64_t index = static_cast<uint64_t>(sel->Int(0));
    std::string data = sel->BlobString(1);
    std::string hash = AsString(tovel::crypt::Sha256(tovel::crypt::AsBytes(data)));
    auto* rec = out.offsets.Add();
    rec->set_offset(index);
    rec->set_hash(hash);
    out.blocks.insert_or_assign(index, CachedBlock{std::move(hash), std::move(data)});
  }
  (void)tx->Commit();  // a failed commit loses only the refreshed atime
  return out;
}

void Cache::WriteCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                                  const std::vector<FileBlock>& blocks, bool sameFile) {
  std::lock_guard lock(mu_);
  (void)write(inode, offset, count, fuuid, blocks, sameFile);  // a failure is rolled back and not reported
}

Result<void> Cache::write(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                          const std::vector<FileBlock>& blocks, bool sameFile) {
  auto sqlInode = ToSql(inode);
  if (!sqlInode) return std::unexpected(sqlInode.error());
  auto tx = sql::Transaction::Begin(*db_, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(tx.error());

  auto upsert = db_->Prepare(
      "INSERT INTO `cached_files` (`inode`,`fuuid`,`atime`) VALUES (?,?,?) "
      "ON CONFLICT (`inode`) DO UPDATE SET `fuuid`=excluded.`fuuid`,`atime`=excluded.`atime`");
  if (!upsert) return std::unexpected(upsert.error());
  std::string now = FormatAtime(std::chrono::system_clock::now());
  upsert->Bind(1, *sqlInode).BindBlob(2, std::string_view(fuuid)).Bind(3, std::string_view(now));
  if (auto r = upsert->Run(); !r) return r;

  if (sameFile) {
    auto first = ToSql(offset);
    auto end = ToSql(offset + count);
    if (!first || !end || offset + count < offset) return Fail("sql: block range out of bounds");
    auto del = db_->Prepare("DELETE FROM `cached_file_blocks` WHERE inode = ? and offset >= ? and offset < ?");
    if (!del) return std::unexpected(del.error());
    del->Bind(1, *sqlInode).Bind(2, *first).Bind(3, *end);
    if (auto r = del->Run(); !r) return r;
  } else {
    auto del = db_->Prepare("DELETE FROM `cached_file_blocks` WHERE inode = ?");
    if (!del) return std::unexpected(del.error());
    del->Bind(1, *sqlInode);
    if (auto r = del->Run(); !r) return r;
  }

  for (size_t i = 0; i < blocks.size(); i += kRowsPerInsert) {
    size_t n = std::min(kRowsPerInsert, blocks.size() - i);
    auto ins = db_->Prepare("INSERT INTO `cached_file_blocks` (`inode`,`offset`,`data`) VALUES " +
                            Placeholders(n, "(?,?,?)"));
    if (!ins) return std::unexpected(ins.error());
    for (size_t k = 0; k < n; ++k) {
      const FileBlock& b = blocks[i + k];
      auto index = ToSql(b.offset);
      if (!index) return std::unexpected(index.error());
      int p = static_cast<int>(3 * k);
      ins->Bind(p + 1, *sqlInode).Bind(p + 2, *index).BindBlob(p + 3, std::string_view(b.data));
    }
    if (auto r = ins->Run(); !r) return r;
  }
  return tx->Commit();
}

}  // namespace tovelcli
