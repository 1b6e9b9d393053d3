/*
 * Runs the block cache store against real SQLite files and checks what it leaves in them. Most
 * tests drive a Cache and look at the result through a second, plain connection to the same file,
 * which also plants rows or damage the store did not make itself. The fixture covers layout,
 * reads, writes and queued writes; the plain tests after it open their own stores to set a queue
 * or byte limit, a umask, or a broken file. Queued writes are applied on another thread, so a test
 * drains or closes the store before it checks them.
 */
#include "tovelcli/cache.h"
#include "tovelcli/cache_limit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "tovelcli/testing/client_harness.h"
#include "tovellib/crypt/crypt.h"

namespace tovelcli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Holds the store under test and a second connection, db_, to the same file. db_ sees only what
// the store has committed, so a check through it can't be misled by an open transaction.
class CacheStore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "/vorn.cache";
    cache_ = Cache::Init(path_);
    db_ = std::move(*tovel::sqlite::Db::Open(path_));
  }

  // A failed ASSERT in a helper returns from the helper alone; the calling test is marked failed
  // but runs on.
  void Sql(const std::string& stmt) { ASSERT_TRUE(db_->Exec(stmt)) << stmt << ": " << db_->ErrMsg(); }
  // A file row with the given age, inserted behind the store's back.
  void AddFile(int64_t inode, const std::string& fuuid, std::chrono::hours age) {
    auto s = db_->Prepare("INSERT INTO cached_files (inode, fuuid, atime) VALUES (?, ?, ?)");
    std::string atime = FormatAtime(Clock::now() - age);
    s->Bind(1, inode).BindBlob(2, std::string_view(fuuid)).Bind(3, std::string_view(atime));
    ASSERT_TRUE(s->Run());
  }
  void AddBlock(int64_t inode, int64_t offset, const std::string& data) {
    auto s = db_->Prepare("INSERT INTO cached_file_blocks (inode, offset, data) VALUES (?, ?, ?)");
    s->Bind(1, inode).Bind(2, offset).BindBlob(3, std::string_view(data));
    ASSERT_TRUE(s->Run());
  }
  // Flattens a result into one string: columns joined by "|", each row ended by ";", SQL NULL
  // spelled out. Two rows of two columns give "0|a;1|b;", and no rows give "". The loop condition
  // stops on an error, the inner break on the end of the rows.
  std::string Query(const std::string& sql) {
    auto s = db_->Prepare(sql);
    std::string out;
    while (auto row = s->Step()) {
      if (!*row) break;
      for (int i = 0; i < sqlite3_column_count(s->Native()); ++i) {
        out += i ? "|" : "";
        out += s->IsNull(i) ? "NULL" : s->Text(i);
      }
      out += ";";
    }
    return out;
  }
  std::string Blocks(int64_t inode) {
    return Query("SELECT offset, data FROM cached_file_blocks WHERE inode = " + std::to_string(inode) +
                 " ORDER BY offset");
  }
  // Block index -> data as the store's read returns them.
  std::string Range(uint64_t inode, uint64_t offset, uint64_t count) {
    // The text is the fuuid, a colon, then index=data pairs, so ":" alone means nothing is cached.
    // The at() below throws if a listed index has no block, and the size check at the end catches
    // a block that is not listed.
    auto r = cache_->ReadCachedFileBlocks(inode, offset, count);
    std::string out = r.fuuid + ":";
    for (const auto& h : r.offsets) {
      const auto& b = r.blocks.at(h.offset());
      auto digest = tovel::crypt::Sha256(tovel::crypt::AsBytes(b.data));
      EXPECT_EQ(h.hash(), std::string(digest.begin(), digest.end()));
      EXPECT_EQ(b.hash, h.hash());
      out += std::to_string(h.offset()) + "=" + b.data + ",";
    }
    EXPECT_EQ(r.blocks.size(), static_cast<size_t>(r.offsets.size()));
    return out;
  }
  void Reopen() {
    // Closes the old store before the new one opens. Assigning straight from Init would run the
    // opening while the old store still held the file and perhaps queued writes.
    cache_.reset();
    cache_ = Cache::Init(path_);
  }

  std::string path_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<tovel::sqlite::Db> db_;
};

TEST_F(CacheStore, Layout) {
  // pk is the column's place in the primary key, counted from 1 and 0 outside it: in the blocks
  // table inode is 1 and offset 2, so the pair is the key.
  EXPECT_EQ(Query("SELECT name, lower(type), pk, \"notnull\", dflt_value FROM pragma_table_info('cached_files')"),
            "inode|integer|1|0|NULL;fuuid|blob|0|0|NULL;atime|datetime|0|0|NULL;");
  EXPECT_EQ(Query("SELECT name, lower(type), pk, \"notnull\", dflt_value FROM pragma_table_info('cached_file_blocks')"),
            "inode|integer|1|0|NULL;offset|integer|2|0|NULL;data|blob|0|0|NULL;");
  // Origin 'c' keeps only indexes made by CREATE INDEX and leaves out those SQLite makes for a
  // key.
  EXPECT_EQ(Query("SELECT name, \"unique\" FROM pragma_index_list('cached_files') WHERE origin = 'c'"),
            "uni_fuuid|1;");
  EXPECT_EQ(Query("SELECT name FROM pragma_index_info('uni_fuuid')"), "fuuid;");
  Reopen();  // an existing store is used as it is
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master"), "4;");  // 2 tables, uni_fuuid, the blocks' key
}

TEST_F(CacheStore, OpeningRemovesFilesUnusedFor30Days) {
  Sql("BEGIN");
  // 31 and 29 days (744 and 696 hours) lie on either side of kCacheMaxAge, 720 hours.
  AddFile(1, "old", 31 * 24h);
  AddBlock(1, 0, "a");
  AddBlock(1, 1, "b");
  AddFile(2, "recent", 29 * 24h);
  AddBlock(2, 0, "c");
  AddBlock(3, 0, "orphan");  // no file row: never cleaned up
  // These rows share an empty fuuid, which has to be bound as NULL: the index on fuuid is unique,
  // and SQLite lets only NULLs repeat in it.
  for (int i = 0; i < 600; ++i) AddFile(1000 + i, "", 40 * 24h);  // more inodes than one statement binds
  // Inode 1599 is the last of the 600 added above (1000 + 599), so its block goes only if the
  // removal reaches the end of the list.
  AddBlock(1599, 0, "d");
  Sql("COMMIT");
  Reopen();
  EXPECT_EQ(Query("SELECT inode FROM cached_files"), "2;");
  EXPECT_EQ(Query("SELECT inode, offset FROM cached_file_blocks ORDER BY inode"), "2|0;3|0;");
}

TEST_F(CacheStore, ReadOfUnknownInodeCreatesNothing) {
  EXPECT_EQ(Range(5, 0, 128), ":");
  EXPECT_EQ(Query("SELECT count(*) FROM cached_files"), "0;");
  EXPECT_EQ(Range(uint64_t(1) << 63, 0, 1), ":");  // beyond SQLite's integers: nothing either
}

TEST_F(CacheStore, ReadRefreshesAtimeEvenWithoutBlocksInRange) {
  AddFile(4, "F", 10 * 24h);
  AddBlock(4, 500, "far");
  std::string before = Query("SELECT atime FROM cached_files");
  // Taken before the read, so the new atime can't be earlier. Comparing as text works because the
  // fields run from year down to fraction, and "+" and "-" sort before "." and the digits:
  // "07+08:00" comes before "07.5+08:00".
  std::string now = FormatAtime(Clock::now());
  EXPECT_EQ(Range(4, 0, 128), "F:");
  std::string after = Query("SELECT atime FROM cached_files");
  EXPECT_NE(after, before);
  EXPECT_GE(after, now);
  EXPECT_EQ(Query("SELECT fuuid FROM cached_files"), "F;");
}

TEST_F(CacheStore, RangeIsHalfOpenAndSameFileKeepsTheRest) {
  // Index 128 is the first one past [0, 128). The next write must leave it alone, and a read of
  // that range must not return it.
  cache_->WriteCachedFileBlocks(7, 128, 1, "F", {{128, "z"}}, false);
  cache_->WriteCachedFileBlocks(7, 0, 128, "F", {{0, "a"}, {1, "b"}}, true);
  EXPECT_EQ(Range(7, 0, 128), "F:0=a,1=b,");
  EXPECT_EQ(Range(7, 128, 1), "F:128=z,");
  cache_->WriteCachedFileBlocks(7, 0, 128, "F", {{1, "B"}}, true);  // same file: range replaced
  EXPECT_EQ(Blocks(7), "1|B;128|z;");
  cache_->WriteCachedFileBlocks(7, 0, 128, "G", {{0, "c"}}, false);  // another file: all blocks go
  EXPECT_EQ(Blocks(7), "0|c;");
  EXPECT_EQ(Query("SELECT fuuid FROM cached_files WHERE inode = 7"), "G;");
}

TEST_F(CacheStore, FailedWriteLeavesEverythingAsItWas) {
  // Gives fuuid "U" to inode 9, so that the first case below runs into the unique index on fuuid.
  cache_->WriteCachedFileBlocks(9, 0, 1, "U", {{0, "n"}}, false);
  cache_->WriteCachedFileBlocks(7, 0, 1, "S", {{0, "old"}}, false);
  std::string files = Query("SELECT inode, fuuid FROM cached_files ORDER BY inode");
  // Each case has to fail as a whole. In the third, index 5 lies outside the range [0, 1), so
  // clearing the range can't make room for it and its second copy meets the first. The fourth also
  // brings a new fuuid, "T", which must not stay recorded without its block.
  struct Case {
    const char* what;
    std::string fuuid;
    std::vector<FileBlock> blocks;
  } cases[] = {
      {"fuuid held by inode 9", "U", {{0, "m"}}},
      {"block index given twice", "S", {{0, "x"}, {0, "y"}}},
      {"block outside the range already stored", "S", {{0, "x"}, {5, "y"}, {5, "z"}}},
      {"block index beyond SQLite's integers", "T", {{uint64_t(1) << 63, "x"}}},
  };
  for (const auto& c : cases) {
    cache_->WriteCachedFileBlocks(7, 0, 1, c.fuuid, c.blocks, true);
    EXPECT_EQ(Query("SELECT inode, fuuid FROM cached_files ORDER BY inode"), files) << c.what;
    EXPECT_EQ(Blocks(7), "0|old;") << c.what;
    EXPECT_EQ(Blocks(9), "0|n;") << c.what;
  }
}

TEST_F(CacheStore, EmptyValuesStoredAsNull) {
  cache_->WriteCachedFileBlocks(4, 0, 2, "", {{0, ""}, {1, "x"}}, false);
  cache_->WriteCachedFileBlocks(5, 0, 1, "", {}, false);  // NULL fuuids never collide
  EXPECT_EQ(Query("SELECT inode, fuuid FROM cached_files ORDER BY inode"), "4|NULL;5|NULL;");
  EXPECT_EQ(Blocks(4), "0|NULL;1|x;");
  // A NULL block is still a block: it comes back listed, with empty data, and Range checks its
  // digest as that of zero bytes.
  EXPECT_EQ(Range(4, 0, 2), ":0=,1=x,");
}

TEST_F(CacheStore, WriteWithNoBlocksRecordsFileAndClearsRange) {
  cache_->WriteCachedFileBlocks(6, 0, 4, "F", {{0, "a"}, {3, "d"}}, false);
  // The range is [2, 4): block 3 goes with nothing put in its place, and block 0 stays because the
  // file is the same.
  cache_->WriteCachedFileBlocks(6, 2, 2, "F", {}, true);
  EXPECT_EQ(Blocks(6), "0|a;");
}

// Blocks of 4096 bytes, as the cached read stores them.
std::vector<FileBlock> FullBlocks(int n, char fill) {
  std::vector<FileBlock> out;
  // Indexes run from 0 to n - 1; a caller that wants another range shifts the offsets itself.
  for (int i = 0; i < n; ++i) out.push_back({uint64_t(i), std::string(4096, fill)});
  return out;
}

// Queued writes are applied in order by the store's thread. Whether a write
// keeps the file's blocks outside its range is decided when it is applied:
// writes queued in a row for one new file all stay; a new fuuid replaces them.
TEST_F(CacheStore, QueuedWritesDecideTheSameFileWhenApplied) {
  ASSERT_TRUE(cache_->QueueCachedFileBlocks(8, 0, 2, "F", {{0, "a"}, {1, "b"}}));
  ASSERT_TRUE(cache_->QueueCachedFileBlocks(8, 2, 2, "F", {{2, "c"}, {3, "d"}}));
  // Overlaps the first write, so the result depends on order: applied before it, "B" would be
  // replaced by "b".
  ASSERT_TRUE(cache_->QueueCachedFileBlocks(8, 1, 1, "F", {{1, "B"}}));
  cache_->Drain();
  EXPECT_EQ(Blocks(8), "0|a;1|B;2|c;3|d;");
  // "G" differs from the "F" stored by then, so blocks 0, 1 and 3 go too, though they lie outside
  // the range [2, 3).
  ASSERT_TRUE(cache_->QueueCachedFileBlocks(8, 2, 1, "G", {{2, "new"}}));
  cache_->Drain();
  EXPECT_EQ(Blocks(8), "2|new;");
  EXPECT_EQ(Query("SELECT fuuid FROM cached_files WHERE inode = 8"), "G;");
}

// One write that fails (a fuuid another inode holds) is undone alone; the
// writes applied with it stay.
TEST_F(CacheStore, FailingQueuedWriteLeavesTheOthers) {
  // Written directly, not queued, so "U" is surely taken before the store's thread meets the
  // second queued write. The outcome is the same whether the three queued writes share a batch or
  // not.
  cache_->WriteCachedFileBlocks(9, 0, 1, "U", {{0, "n"}}, false);
  ASSERT_TRUE(cache_->QueueCachedFileBlocks(1, 0, 1, "A", {{0, "a"}}));
  ASSERT_TRUE(cache_->QueueCachedFileBlocks(2, 0, 1, "U", {{0, "x"}}));
  ASSERT_TRUE(cache_->QueueCachedFileBlocks(3, 0, 1, "C", {{0, "c"}}));
  cache_->Drain();
  EXPECT_EQ(Query("SELECT inode, fuuid FROM cached_files ORDER BY inode"), "1|A;3|C;9|U;");
  EXPECT_EQ(Blocks(2), "");
  EXPECT_EQ(Blocks(9), "0|n;");
}

// The store's figures: its size after every write. A full queue holds the
// caller up instead of dropping the write; a write larger than the whole
// queue goes in once the queue is empty.
TEST(CacheQueue, FullQueueWaitsAndTheFiguresAddUp) {
  std::string path = testing::TempDir() + "/vorn.cache";
  auto stats = std::make_shared<CacheStats>();
  auto cache = std::move(*Cache::Open(path, kNoCacheLimit, stats, /*queueLimit=*/10));
  EXPECT_EQ(stats->StoreBytes(), cache->UsedBytes());
  // 11 bytes against a limit of 10: accepted only because the queue is empty.
  EXPECT_TRUE(cache->QueueCachedFileBlocks(1, 0, 1, "A", {{0, std::string(11, 'x')}}));
  // Exactly 10 bytes, which fit only once the 11 before them are applied, as bytes being applied
  // still count. The call either waits or finds that already done; both return true.
  ASSERT_TRUE(cache->QueueCachedFileBlocks(2, 0, 2, "B", {{0, "12345"}, {1, "12345"}}));
  EXPECT_EQ(stats->DroppedBytes(), 0u);
  cache->Drain();
  EXPECT_EQ(cache->ReadCachedFileBlocks(1, 0, 1).fuuid, "A");
  EXPECT_EQ(cache->ReadCachedFileBlocks(2, 0, 2).blocks.size(), 2u);
  // The range covers only index 0, but all 64 blocks are stored: the range says what is cleared,
  // not what may be written. Their data alone is 64 * 4096 = 262144 bytes, the lower bound checked
  // below.
  cache->WriteCachedFileBlocks(3, 0, 1, "C", FullBlocks(64, 'c'), false);
  EXPECT_EQ(stats->StoreBytes(), cache->UsedBytes());
  EXPECT_GT(stats->StoreBytes(), 64u * 4096);
}

// A store that is closed applies what is queued first: a clean end keeps
// everything that was read.
TEST(CacheQueue, ClosingAppliesTheQueue) {
  std::string path = testing::TempDir() + "/vorn.cache";
  {
    auto cache = Cache::Init(path);
    for (uint64_t i = 0; i < 50; ++i) {
      auto blocks = FullBlocks(4, char('a' + i % 26));
      // Moves the blocks into this write's range: for i = 2, indexes 0 to 3 become 8 to 11. The 50
      // writes then cover 0 to 199 without overlap.
      for (auto& b : blocks) b.offset += i * 4;
      ASSERT_TRUE(cache->QueueCachedFileBlocks(1, i * 4, 4, "F", std::move(blocks)));
    }
  }
  auto cache = Cache::Init(path);
  // The range asked for is wider than what was written; only the 200 stored blocks come back.
  EXPECT_EQ(cache->ReadCachedFileBlocks(1, 0, 1000).blocks.size(), 200u);
}

// Lists each file as "inode:blocks,". The left join keeps a file that has no blocks, and
// count(b.offset) skips its NULL, so it would show as 0 instead of vanishing.
std::string Files(tovel::sqlite::Db& db) {
  auto s = db.Prepare("SELECT inode, count(b.offset) FROM cached_files f LEFT JOIN cached_file_blocks b USING (inode) "
                      "GROUP BY inode ORDER BY inode");
  std::string out;
  while (*s->Step()) out += std::to_string(s->Int(0)) + ":" + std::to_string(s->Int(1)) + ",";
  return out;
}

// At the limit the least recently read file goes, whole; a read counts as a
// use. A lower limit takes effect when the store is opened.
TEST(CacheLimit, EvictsLeastRecentlyReadFilesFirst) {
  std::string path = testing::TempDir() + "/vorn.cache";
  uint64_t three;
  {
    auto cache = Cache::Init(path);
    for (uint64_t inode : {1, 2, 3}) cache->WriteCachedFileBlocks(inode, 0, 16, "F" + std::to_string(inode),
                                                                   FullBlocks(16, char('a' + inode)), false);
    // Measures the pages three equal files take, so the limits below follow the real overhead
    // instead of a guessed size.
    three = cache->UsedBytes();
  }
  uint64_t limit = three + three / 6;  // room for three files and half of a fourth
  auto cache = Cache::Init(path, limit);
  auto db = std::move(*tovel::sqlite::Db::Open(path));
  EXPECT_EQ(Files(*db), "1:16,2:16,3:16,");
  // Without this read file 1 would be the oldest and go first. With it the order of age is 2, 3,
  // 1, so writing file 4 evicts 2 and writing file 5 evicts 3.
  EXPECT_EQ(cache->ReadCachedFileBlocks(1, 0, 1).offsets.size(), 1);  // 1 is now the most recently used
  cache->WriteCachedFileBlocks(4, 0, 16, "F4", FullBlocks(16, 'd'), false);
  EXPECT_EQ(Files(*db), "1:16,3:16,4:16,");
  EXPECT_LE(cache->UsedBytes(), limit);
  cache->WriteCachedFileBlocks(5, 0, 16, "F5", FullBlocks(16, 'e'), false);
  EXPECT_EQ(Files(*db), "1:16,4:16,5:16,");
  EXPECT_LE(cache->UsedBytes(), limit);
  cache.reset();

  // Half of three files is one and a half, so opening has to evict two: 1 and 4, both used before
  // 5.
  cache = Cache::Init(path, three / 2);  // room for one file
  EXPECT_EQ(Files(*db), "5:16,");
  EXPECT_LE(cache->UsedBytes(), three / 2);
  // 64 blocks against a limit worth about 24 (half of 3 * 16). Evicting file 5 is not enough, so
  // the file just written goes as well and the store ends up empty.
  cache->WriteCachedFileBlocks(6, 0, 64, "F6", FullBlocks(64, 'f'), false);  // larger than the limit itself
  EXPECT_EQ(Files(*db), "");
  EXPECT_LE(cache->UsedBytes(), three / 2);
}

// The largest accepted value is 2^64 - 1; one more overflows and is refused, not clamped.
TEST(CacheLimit, SettingAndDefault) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},           {"1048576", 1048576}, {"18446744073709551615", UINT64_MAX}, {"", std::nullopt},
      {"-1", std::nullopt}, {"+5", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
      {"5M", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCacheLimit(c.text), c.want) << c.text;
  EXPECT_EQ(CacheLimitForFree(0), 0u);
  EXPECT_EQ(CacheLimitForFree(1000), 100u);
  // A tenth of 80 GiB is exactly the 8 GiB cap, the point from which more free space changes
  // nothing.
  EXPECT_EQ(CacheLimitForFree(uint64_t(80) << 30), uint64_t(8) << 30);
  EXPECT_EQ(CacheLimitForFree(uint64_t(1) << 40), uint64_t(8) << 30);  // capped
  // The store's file is missing, which does not matter: only its parent directory is asked for
  // free space.
  uint64_t def = DefaultCacheLimit(testing::TempDir() + "/not-yet-there");
  EXPECT_GT(def, 0u);
  EXPECT_LE(def, kCacheLimitCap);
}

// Permission bits without the file type. A missing file gives 0, which can't pass for the 0600 the
// tests expect.
mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CacheFiles, PrivateWhateverTheUmask) {
  // Under umask 022 a file created in the usual way ends up 0644, so a mode of 0600 has to come
  // from the store itself.
  mode_t old = ::umask(022);
  std::string dir = testing::TempDir();
  {
    auto cache = Cache::Init(dir + "/new.cache");
    cache->WriteCachedFileBlocks(1, 0, 1, "F", {{0, "x"}}, false);
    // Checked while the store is open, because SQLite removes the -wal and -shm files when the
    // last connection closes.
    for (const char* f : {"/new.cache", "/new.cache-wal", "/new.cache-shm"}) EXPECT_EQ(Mode(dir + f), 0600u) << f;
  }
  // A store left readable by others is made private when opened.
  {
    auto cache = Cache::Init(dir + "/old.cache");
    cache->WriteCachedFileBlocks(1, 0, 1, "F", {{0, "x"}}, false);
    for (const char* f : {"/old.cache", "/old.cache-wal", "/old.cache-shm"}) ::chmod((dir + f).c_str(), 0644);
    // The first store stays open so that its -wal and -shm files, now 0644, still exist when the
    // second one opens.
    auto again = Cache::Init(dir + "/old.cache");
    for (const char* f : {"/old.cache", "/old.cache-wal", "/old.cache-shm"}) EXPECT_EQ(Mode(dir + f), 0600u) << f;
  }
  ::umask(old);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string ReadFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// A store written with files 1..8, closed (its log folded in).
void FillStore(const std::string& path) {
  auto cache = Cache::Init(path);
  // 8 files of 32 blocks hold 1 MiB of data, so cutting the closed file to three pages of 4096
  // bytes loses nearly all of it.
  for (uint64_t inode = 1; inode <= 8; ++inode) cache->WriteCachedFileBlocks(inode, 0, 32, "F" + std::to_string(inode),
                                                                               FullBlocks(32, 'z'), false);
}

size_t Count(const std::string& log, std::string_view what) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// A file that is not a store of this layout is moved aside with one log
// line, and a new store takes its place.
TEST(CacheFiles, DamagedOrForeignFileIsMovedAsideAndRebuilt) {
  // make plants the bad file. The cases go from bytes SQLite can't read to sound databases that
  // only a check of the layout can refuse; the last even has a table of the right name, so names
  // alone don't settle it. The header case gives its length, 16, because the signature ends in a
  // zero byte, and fills up to the 100 bytes of an SQLite header.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"garbage", [](const std::string& p) { WriteFile(p, std::string(10000, 'g') + "not a database at all"); }},
      {"truncated store",
       [](const std::string& p) {
         FillStore(p);
         ASSERT_EQ(::truncate(p.c_str(), 3 * 4096), 0);
       }},
      {"header only", [](const std::string& p) { WriteFile(p, std::string("SQLite format 3\0", 16) + std::string(84, '\xff')); }},
      {"another program's database",
       [](const std::string& p) {
         auto db = std::move(*tovel::sqlite::Db::Open(p));
         ASSERT_TRUE(db->Exec("CREATE TABLE notes (body text); INSERT INTO notes VALUES ('keep me')"));
       }},
      {"the store's tables in another shape",
       [](const std::string& p) {
         auto db = std::move(*tovel::sqlite::Db::Open(p));
         ASSERT_TRUE(db->Exec("CREATE TABLE cached_files (inode integer, name text)"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Asked for anew in each case: in the last one CREATE TABLE cached_files would fail on a store
    // left there by an earlier case.
    std::string path = testing::TempDir() + "/vorn.cache";
    c.make(path);
    // Kept to show that the file is moved aside byte for byte, with nothing written to it before
    // it is refused.
    std::string before = ReadFile(path);
    ::testing::internal::CaptureStderr();
    auto cache = Cache::Open(path);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cache.has_value()) << cache.error().msg;
    EXPECT_EQ(Count(log, "moved aside"), 1u) << log;
    // One newline in all means that the line about moving the file is the only output.
    EXPECT_EQ(Count(log, "\n"), 1u) << log;
    EXPECT_EQ(ReadFile(path + ".damaged"), before);
    EXPECT_EQ(Mode(path), 0600u);
    (*cache)->WriteCachedFileBlocks(3, 0, 2, "F", {{0, "a"}, {1, "b"}}, false);
    auto r = (*cache)->ReadCachedFileBlocks(3, 0, 2);
    EXPECT_EQ(r.fuuid, "F");
    EXPECT_EQ(r.offsets.size(), 2);
    auto db = std::move(*tovel::sqlite::Db::Open(path));
    auto q = db->Prepare("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master ORDER BY name)");
    ASSERT_TRUE(*q->Step());
    // The autoindex belongs to the blocks table's two-column key. cached_files has none, since a
    // single INTEGER PRIMARY KEY is the rowid itself.
    EXPECT_EQ(q->Text(0), "cached_file_blocks,cached_files,sqlite_autoindex_cached_file_blocks_1,uni_fuuid");
  }
}

// Damage that only a query meets: the store is moved aside and made anew
// while the program runs, and goes on working.
TEST(CacheFiles, CorruptionMetByAQueryRebuildsTheStore) {
  std::string path = testing::TempDir() + "/vorn.cache";
  auto cache = Cache::Init(path);
  cache->WriteCachedFileBlocks(3, 0, 2, "F", {{0, "a"}, {1, "b"}}, false);
  {
    // Points the blocks table at a page that does not exist, as damage would.
    auto db = std::move(*tovel::sqlite::Db::Open(path));
    // SQLite refuses changes to sqlite_master unless writable_schema is on.
    ASSERT_TRUE(db->Exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET rootpage = 100000 "
                         "WHERE name = 'cached_file_blocks'; PRAGMA writable_schema = OFF"));
    auto v = db->Prepare("PRAGMA schema_version");
    ASSERT_TRUE(*v->Step());
    // The open store has the old schema in memory. A changed schema_version makes its connection
    // read the schema again at its next statement, and so meet the bad root page.
    ASSERT_TRUE(db->Exec("PRAGMA schema_version = " + std::to_string(v->Int(0) + 1)));
  }
  ::testing::internal::CaptureStderr();
  auto r = cache->ReadCachedFileBlocks(3, 0, 2);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "moved aside"), 1u) << log;
  EXPECT_TRUE(r.offsets.empty());
  // The same Cache object is used on: the rebuild swapped the database beneath it, and the new one
  // takes writes and answers reads.
  cache->WriteCachedFileBlocks(3, 0, 2, "G", {{0, "c"}}, false);
  auto again = cache->ReadCachedFileBlocks(3, 0, 2);
  EXPECT_EQ(again.fuuid, "G");
  EXPECT_EQ(again.offsets.size(), 1);
  EXPECT_EQ(Mode(path), 0600u);
}

// Sets the process's time zone for one scope and puts the old one back. old_ stays empty when TZ
// was not set, so the destructor can tell that from a TZ set to an empty text.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the change is made known here and again
    // on restoring.
    tzset();
  }
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatAtime, LocalTimeTrimmedFractionAndOffset) {
  // 2022-11-23 08:25:07 UTC
  auto base = Clock::time_point(std::chrono::seconds(1669191907));
  // POSIX TZ offsets count westward, so "UTC-8" is eight hours ahead of UTC and prints +08:00,
  // while "3:30" is behind: 08:25:07 becomes 04:55:07. The 1ns case needs a system clock that
  // ticks in nanoseconds, as libstdc++'s does.
  struct Case {
    const char* tz;
    Clock::duration extra;
    const char* want;
  } cases[] = {
      {"UTC-8", 500ms, "2022-11-23 16:25:07.5+08:00"},
      {"UTC-8", 0s, "2022-11-23 16:25:07+08:00"},
      {"UTC-8", 1ns, "2022-11-23 16:25:07.000000001+08:00"},
      {"UTC-8", 123456780ns, "2022-11-23 16:25:07.12345678+08:00"},
      {"UTC0", 0s, "2022-11-23 08:25:07+00:00"},
      {"<-0330>3:30", 250ms, "2022-11-23 04:55:07.25-03:30"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatAtime(base + std::chrono::duration_cast<Clock::duration>(c.extra)), c.want) << c.tz;
  }
}

}  // namespace
}  // namespace tovelcli

namespace tovelcli {
namespace {

TEST(CacheStoreDeathTest, UnopenableStoreEndsTheProcess) {
  // Runs the test program afresh for the child instead of only forking, which is unreliable once
  // threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SQLite creates a missing file but not a missing directory, so making the store anew can't help
  // here and Init has to exit. The text is matched against what the child writes to stderr.
  EXPECT_EXIT(Cache::Init("/nonexistent-dir/vorn.cache"), ::testing::ExitedWithCode(1), "unable to open");
}

}  // namespace
}  // namespace tovelcli
