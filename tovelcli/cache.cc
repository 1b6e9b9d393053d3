#include "tovelcli/cache.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "tovellib/crypt/crypt.h"
#include "tovellib/errno_error.h"
#include "tovellib/log.h"
#include "tovellib/time_convert.h"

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

constexpr char kDamagedSuffix[] = ".damaged";
constexpr char kForeignLayout[] = "not a block cache store of this layout";
constexpr int kEvictBatch = 64;  // file rows looked up per eviction step

// Rows per multi-row statement, well under SQLite's limit on bound parameters.
constexpr size_t kRowsPerInsert = 300;
constexpr size_t kInodesPerDelete = 500;

// Block bytes applied in one transaction: a reader that meets the store's
// thread at work waits for about as long as this takes. A queue holding more
// than this is a backlog, which readers do not wait for.
constexpr size_t kBatchBytes = size_t(2) << 20;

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
  const tovel::Instant at = tovel::InstantOf(t);
  time_t tt = static_cast<time_t>(at.sec);
  tm local{};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (at.nsec != 0) {
    std::string digits = fmt::format("{:09}", at.nsec);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.' + digits;
  }
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

std::unique_ptr<Cache> Cache::Init(const std::string& path, uint64_t limit, std::shared_ptr<CacheStats> stats) {
  auto cache = Open(path, limit, std::move(stats));
  if (!cache) VFATAL("{}", cache.error().msg);
  return std::move(*cache);
}

Result<std::unique_ptr<Cache>> Cache::Open(const std::string& path, uint64_t limit,
                                           std::shared_ptr<CacheStats> stats, size_t queueLimit) {
  if (!stats) stats = std::make_shared<CacheStats>();
  std::unique_ptr<Cache> cache(new Cache(path, limit, std::move(stats), queueLimit));
  std::lock_guard lock(cache->mu_);
  auto r = cache->open();
  if (!r && cache->damaged_) {
    cache->moveAside(r.error().msg);
    r = cache->open();
  }
  if (!r) return std::unexpected(r.error());
  cache->measure();
  return cache;
}

Cache::~Cache() {
  {
    std::lock_guard lock(queueMu_);
    stopping_ = true;
  }
  queued_.notify_all();
  if (writer_.joinable()) writer_.join();  // it applies what is queued first
}

void Cache::measure() {
  if (!db_) return;
  if (auto used = usedBytes()) stats_->SetStoreBytes(*used);
}

template <class T>
T Cache::seen(T r) {
  if (!r && db_ && !damaged_) {
    int rc = sqlite3_errcode(db_->Native());
    if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) {
      damaged_ = true;
      damage_ = r.error().msg;
    }
  }
  return r;
}

Result<void> Cache::open() {
  db_.reset();
  damaged_ = false;
  damage_.clear();
  // Created private: SQLite gives the -wal and -shm files the mode of the
  // database file, so they are private as well.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return tovel::FailErrno("unable to open database file " + path_);
  ::close(fd);
  auto db = sql::Db::Open(path_);
  if (!db) return std::unexpected(db.error());
  db_ = std::move(*db);
  if (auto r = checkLayout(); !r) return r;
  // A store made before it was kept private (or a copy) is made private now.
  for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((path_ + suffix).c_str(), 0600);
  // Write-ahead logging: with synchronous=NORMAL a commit then needs no fsync
  // (only checkpoints do), while the tables stay the same and a crash of the
  // program loses nothing committed. Every cached read commits an atime update.
  // Replacing a range of cached (sealed) blocks should not also write zeros
  // over every page it frees, which SQLite as Debian builds it does.
  // Cached reads store up to 512 KiB each: checkpoint (two syncs) every 64 MiB
  // of WAL instead of every 4 MiB, and cut the file back to that afterwards.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA secure_delete = FAST",
                             "PRAGMA wal_autocheckpoint = 16384", "PRAGMA journal_size_limit = 67108864"})
    if (auto r = seen(db_->Exec(pragma)); !r) return r;
  return setup();
}

// A database that holds other tables and none of the store's, or the
// store's tables or index in another shape, is not a store of this layout.
Result<void> Cache::checkLayout() {
  auto objects = seen(db_->Prepare("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"));
  if (!objects) return std::unexpected(objects.error());
  auto any = seen(objects->Step());
  if (!any) return std::unexpected(any.error());
  if (objects->Int(0) == 0) return {};  // a new store
  struct Expect {
    const char* query;
    const char* want;
  } expected[] = {
      {"SELECT name, lower(type), pk FROM pragma_table_info('cached_files')", "inode|integer|1;fuuid|blob|0;atime|datetime|0;"},
      {"SELECT name, lower(type), pk FROM pragma_table_info('cached_file_blocks')",
       "inode|integer|1;offset|integer|2;data|blob|0;"},
      {"SELECT i.name, i.\"unique\", c.name FROM pragma_index_list('cached_files') i, pragma_index_info(i.name) c "
       "WHERE i.name = 'uni_fuuid'",
       "uni_fuuid|1|fuuid;"},
  };
  auto foreign = [this] {
    damaged_ = true;
    damage_ = kForeignLayout;
    return Fail(kForeignLayout);
  };
  int present = 0;
  for (const auto& e : expected) {
    auto q = seen(db_->Prepare(e.query));
    if (!q) return std::unexpected(q.error());
    std::string got;
    for (;;) {
      auto row = seen(q->Step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      for (int i = 0; i < sqlite3_column_count(q->Native()); ++i) got += (i ? "|" : "") + q->Text(i);
      got += ';';
    }
    if (got.empty()) continue;  // made by setup
    if (got != e.want) return foreign();
    ++present;
  }
  if (present == 0) return foreign();
  return {};
}

void Cache::moveAside(const std::string& why) {
  VLOG("block cache store {}: {}; moved aside to {}{} and made anew", path_, why, path_, kDamagedSuffix);
  db_.reset();
  std::string aside = path_ + kDamagedSuffix;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((aside + suffix).c_str());
  ::rename(path_.c_str(), aside.c_str());
  // The write-ahead log belongs with its database; the shared-memory index is
  // rebuilt from it.
  ::rename((path_ + "-wal").c_str(), (aside + "-wal").c_str());
  ::rename((path_ + "-journal").c_str(), (aside + "-journal").c_str());
  ::unlink((path_ + "-shm").c_str());
}

void Cache::rebuild(const std::string& why) {
  moveAside(why);
  if (auto r = open(); !r) {
    VLOG("block cache store {}: {}; going on without it", path_, r.error().msg);
    db_.reset();
  }
}

Result<uint64_t> Cache::usedBytes() {
  auto q = seen(db_->Prepare(
      "SELECT max(0, c.page_count - f.freelist_count) * s.page_size "
      "FROM pragma_page_count() c, pragma_freelist_count() f, pragma_page_size() s"));
  if (!q) return std::unexpected(q.error());
  auto row = seen(q->Step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return Fail("sql: no page count");
  return uint64_t(q->Int(0));
}

uint64_t Cache::UsedBytes() {
  std::lock_guard lock(mu_);
  if (!db_) return 0;
  auto used = usedBytes();
  return used ? *used : 0;
}

// The least recently read files go first, whole (a file row without a time
// first of all); blocks without a file row go last.
Result<void> Cache::evict() {
  if (limit_ == kNoCacheLimit) return {};
  for (;;) {
    auto used = usedBytes();
    if (!used) return std::unexpected(used.error());
    if (*used <= limit_) return {};
    auto oldest = seen(db_->Prepare("SELECT `inode` FROM `cached_files` ORDER BY `atime` ASC, `inode` ASC LIMIT ?"));
    if (!oldest) return std::unexpected(oldest.error());
    oldest->Bind(1, int64_t(kEvictBatch));
    std::vector<int64_t> inodes;
    for (;;) {
      auto row = seen(oldest->Step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      inodes.push_back(oldest->Int(0));
    }
    if (inodes.empty()) {
      return seen(db_->Exec("DELETE FROM `cached_file_blocks` WHERE `inode` NOT IN (SELECT `inode` FROM `cached_files`)"));
    }
    for (int64_t inode : inodes) {
      for (const char* del : {"DELETE FROM `cached_file_blocks` WHERE inode = ?", "DELETE FROM `cached_files` WHERE inode = ?"}) {
        auto st = seen(db_->Prepare(del));
        if (!st) return std::unexpected(st.error());
        st->Bind(1, inode);
        if (auto r = seen(st->Run()); !r) return r;
      }
      auto now = usedBytes();
      if (!now) return std::unexpected(now.error());
      if (*now <= limit_) return {};
    }
  }
}

Result<void> Cache::setup() {
  auto tx = seen(sql::Transaction::Begin(*db_, "BEGIN IMMEDIATE"));
  if (!tx) return std::unexpected(tx.error());
  for (const char* ddl : {kCreateFiles, kCreateFuuidIndex, kCreateBlocks})
    if (auto r = seen(db_->Exec(ddl)); !r) return r;

  auto cutoff = FormatAtime(std::chrono::system_clock::now() - kCacheMaxAge);
  auto del = seen(db_->Prepare("DELETE FROM `cached_files` WHERE atime < ? RETURNING `inode`"));
  if (!del) return std::unexpected(del.error());
  del->Bind(1, std::string_view(cutoff));
  std::vector<int64_t> gone;
  for (;;) {
    auto row = seen(del->Step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    gone.push_back(del->Int(0));
  }
  for (size_t i = 0; i < gone.size(); i += kInodesPerDelete) {
    size_t n = std::min(kInodesPerDelete, gone.size() - i);
    auto blocks = seen(db_->Prepare("DELETE FROM `cached_file_blocks` WHERE inode IN (" + Placeholders(n, "?") + ")"));
    if (!blocks) return std::unexpected(blocks.error());
    for (size_t k = 0; k < n; ++k) blocks->Bind(static_cast<int>(k + 1), gone[i + k]);
    if (auto r = seen(blocks->Run()); !r) return r;
  }
  // A limit lower than at the last opening takes effect at once.
  if (auto r = evict(); !r) return r;
  return seen(tx->Commit());
}

CachedRange Cache::ReadCachedFileBlocksUnlessBusy(uint64_t inode, uint64_t offset, uint64_t count) {
  if (backlog_.load(std::memory_order_relaxed) > kBatchBytes) return {};
  return ReadCachedFileBlocks(inode, offset, count);
}

CachedRange Cache::ReadCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count) {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  CachedRange out = read(inode, offset, count);
  if (damaged_) {
    rebuild(damage_);
    return {};
  }
  return out;
}

CachedRange Cache::read(uint64_t inode, uint64_t offset, uint64_t count) {
  CachedRange out;
  auto sqlInode = ToSql(inode);
  if (!sqlInode) return out;
  auto tx = seen(sql::Transaction::Begin(*db_, "BEGIN IMMEDIATE"));
  if (!tx) return out;

  auto find = seen(db_->Prepare("SELECT `fuuid` FROM `cached_files` WHERE `inode` = ? LIMIT 1"));
  if (!find) return out;
  find->Bind(1, *sqlInode);
  auto row = seen(find->Step());
  if (!row || !*row) return out;  // not cached (or the lookup failed): nothing to report
  std::string fuuid = find->BlobString(0);

  // From here on a failure undoes the transaction and keeps only the fuuid.
  auto partial = [&] {
    CachedRange r;
    r.fuuid = fuuid;
    return r;
  };
  auto touch = seen(db_->Prepare("UPDATE `cached_files` SET `fuuid` = ?, `atime` = ? WHERE `inode` = ?"));
  if (!touch) return partial();
  std::string now = FormatAtime(std::chrono::system_clock::now());
  touch->BindBlob(1, std::string_view(fuuid)).Bind(2, std::string_view(now)).Bind(3, *sqlInode);
  if (!seen(touch->Run())) return partial();

  auto end = ToSql(offset + count);
  auto first = ToSql(offset);
  if (!end || !first || offset + count < offset) return partial();
  auto sel = seen(db_->Prepare(
      "SELECT `offset`, `data` FROM `cached_file_blocks` WHERE inode = ? and offset >= ? and offset < ? "
      "ORDER BY offset asc"));
  if (!sel) return partial();
  sel->Bind(1, *sqlInode).Bind(2, *first).Bind(3, *end);
  out.fuuid = fuuid;
  for (;;) {
    auto next = seen(sel->Step());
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
  (void)seen(tx->Commit());  // a failed commit loses only the refreshed atime
  return out;
}

void Cache::WriteCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                                  const std::vector<FileBlock>& blocks, bool sameFile) {
  std::lock_guard lock(mu_);
  if (!db_) return;
  (void)write(inode, offset, count, fuuid, blocks, sameFile);  // a failure is rolled back and not reported
  if (damaged_) rebuild(damage_);
}

Result<void> Cache::write(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                          const std::vector<FileBlock>& blocks, bool sameFile) {
  auto tx = seen(sql::Transaction::Begin(*db_, "BEGIN IMMEDIATE"));
  if (!tx) return std::unexpected(tx.error());
  if (auto r = writeRange(inode, offset, count, fuuid, blocks, sameFile); !r) return r;
  if (auto r = evict(); !r) return r;
  if (auto r = seen(tx->Commit()); !r) return r;
  measure();
  return {};
}

Result<void> Cache::writeRange(uint64_t inode, uint64_t offset, uint64_t count, const std::string& fuuid,
                               const std::vector<FileBlock>& blocks, bool sameFile) {
  auto sqlInode = ToSql(inode);
  if (!sqlInode) return std::unexpected(sqlInode.error());

  auto upsert = seen(db_->Prepare(
      "INSERT INTO `cached_files` (`inode`,`fuuid`,`atime`) VALUES (?,?,?) "
      "ON CONFLICT (`inode`) DO UPDATE SET `fuuid`=excluded.`fuuid`,`atime`=excluded.`atime`"));
  if (!upsert) return std::unexpected(upsert.error());
  std::string now = FormatAtime(std::chrono::system_clock::now());
  upsert->Bind(1, *sqlInode).BindBlob(2, std::string_view(fuuid)).Bind(3, std::string_view(now));
  if (auto r = seen(upsert->Run()); !r) return r;

  if (sameFile) {
    auto first = ToSql(offset);
    auto end = ToSql(offset + count);
    if (!first || !end || offset + count < offset) return Fail("sql: block range out of bounds");
    auto del = seen(db_->Prepare("DELETE FROM `cached_file_blocks` WHERE inode = ? and offset >= ? and offset < ?"));
    if (!del) return std::unexpected(del.error());
    del->Bind(1, *sqlInode).Bind(2, *first).Bind(3, *end);
    if (auto r = seen(del->Run()); !r) return r;
  } else {
    auto del = seen(db_->Prepare("DELETE FROM `cached_file_blocks` WHERE inode = ?"));
    if (!del) return std::unexpected(del.error());
    del->Bind(1, *sqlInode);
    if (auto r = seen(del->Run()); !r) return r;
  }

  for (size_t i = 0; i < blocks.size(); i += kRowsPerInsert) {
    size_t n = std::min(kRowsPerInsert, blocks.size() - i);
    auto ins = seen(db_->Prepare("INSERT INTO `cached_file_blocks` (`inode`,`offset`,`data`) VALUES " +
                                 Placeholders(n, "(?,?,?)")));
    if (!ins) return std::unexpected(ins.error());
    for (size_t k = 0; k < n; ++k) {
      const FileBlock& b = blocks[i + k];
      auto index = ToSql(b.offset);
      if (!index) return std::unexpected(index.error());
      int p = static_cast<int>(3 * k);
      ins->Bind(p + 1, *sqlInode).Bind(p + 2, *index).BindBlob(p + 3, std::string_view(b.data));
    }
    if (auto r = seen(ins->Run()); !r) return r;
  }
  return {};
}

Result<std::string> Cache::storedFuuid(int64_t inode) {
  auto find = seen(db_->Prepare("SELECT `fuuid` FROM `cached_files` WHERE `inode` = ? LIMIT 1"));
  if (!find) return std::unexpected(find.error());
  find->Bind(1, inode);
  auto row = seen(find->Step());
  if (!row) return std::unexpected(row.error());
  return *row ? find->BlobString(0) : std::string();
}

bool Cache::QueueCachedFileBlocks(uint64_t inode, uint64_t offset, uint64_t count, std::string fuuid,
                                  std::vector<FileBlock> blocks) {
  size_t bytes = 0;
  for (const auto& b : blocks) bytes += b.data.size();
  {
    // A full queue holds the reader up until the store's thread has caught
    // up: dropping the write instead would leave the range out of the store,
    // and a re-read after a remount would fetch it whole again. A write larger
    // than the whole queue still goes in once the queue is empty.
    std::unique_lock lock(queueMu_);
    applied_.wait(lock, [&] { return stopping_ || queue_.empty() || queuedBytes_ + bytes <= queueLimit_; });
    if (stopping_) {
      stats_->AddDropped(bytes);
      return false;
    }
    queue_.push_back(Pending{inode, offset, count, std::move(fuuid), std::move(blocks), bytes});
    queuedBytes_ += bytes;
    backlog_.store(queuedBytes_, std::memory_order_relaxed);
    ++queuedCount_;
    if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
  }
  queued_.notify_one();
  return true;
}

void Cache::Drain() {
  std::unique_lock lock(queueMu_);
  const uint64_t target = queuedCount_;
  applied_.wait(lock, [&] { return appliedCount_ >= target; });
}

void Cache::writerLoop() {
  std::unique_lock lock(queueMu_);
  for (;;) {
    queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything applied
    std::vector<Pending> batch;
    size_t bytes = 0;
    while (!queue_.empty() && (batch.empty() || bytes + queue_.front().bytes <= kBatchBytes)) {
      bytes += queue_.front().bytes;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    applyBatch(batch);
    const size_t n = batch.size();
    batch.clear();  // the blocks' memory goes before the queue counts it free
    lock.lock();
    queuedBytes_ -= bytes;
    backlog_.store(queuedBytes_, std::memory_order_relaxed);
    appliedCount_ += n;
    applied_.notify_all();
  }
}

void Cache::applyBatch(std::vector<Pending>& batch) {
  std::lock_guard lock(mu_);
  if (!db_) return;
  (void)applyBatchTx(batch);  // a failure is rolled back and not reported
  if (damaged_) rebuild(damage_);
  measure();
}

Result<void> Cache::applyBatchTx(std::vector<Pending>& batch) {
  auto tx = seen(sql::Transaction::Begin(*db_, "BEGIN IMMEDIATE"));
  if (!tx) return std::unexpected(tx.error());
  for (const Pending& p : batch) {
    if (auto r = seen(db_->Exec("SAVEPOINT queued_write")); !r) return r;
    Result<void> r = [&]() -> Result<void> {
      auto sqlInode = ToSql(p.inode);
      if (!sqlInode) return std::unexpected(sqlInode.error());
      auto stored = storedFuuid(*sqlInode);
      if (!stored) return std::unexpected(stored.error());
      return writeRange(p.inode, p.offset, p.count, p.fuuid, p.blocks, *stored == p.fuuid);
    }();
    if (!r) {
      if (damaged_) return r;
      // This write alone is undone, as a failed write is.
      if (auto u = seen(db_->Exec("ROLLBACK TO queued_write")); !u) return u;
    }
    if (auto rel = seen(db_->Exec("RELEASE queued_write")); !rel) return rel;
  }
  if (auto r = evict(); !r) return r;
  return seen(tx->Commit());
}

}  // namespace tovelcli
