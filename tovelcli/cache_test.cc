#include "tovelcli/cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tovelcli/testing/client_harness.h"
#include "tovellib/crypt/crypt.h"

namespace tovelcli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class CacheStore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = testing::TempDir() + "/vorn.cache";
    cache_ = Cache::Init(path_);
    db_ = std::move(*tovel::sqlite::Db::Open(path_));
  }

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
    cache_.reset();
    cache_ = Cache::Init(path_);
  }

  std::string path_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<tovel::sqlite::Db> db_;
};

TEST_F(CacheStore, Layout) {
  EXPECT_EQ(Query("SELECT name, lower(type), pk, \"notnull\", dflt_value FROM pragma_table_info('cached_files')"),
            "inode|integer|1|0|NULL;fuuid|blob|0|0|NULL;atime|datetime|0|0|NULL;");
  EXPECT_EQ(Query("SELECT name, lower(type), pk, \"notnull\", dflt_value FROM pragma_table_info('cached_file_blocks')"),
            "inode|integer|1|0|NULL;offset|integer|2|0|NULL;data|blob|0|0|NULL;");
  EXPECT_EQ(Query("SELECT name, \"unique\" FROM pragma_index_list('cached_files') WHERE origin = 'c'"),
            "uni_fuuid|1;");
  EXPECT_EQ(Query("SELECT name FROM pragma_index_info('uni_fuuid')"), "fuuid;");
  Reopen();  // an existing store is used as it is
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master"), "4;");  // 2 tables, uni_fuuid, the blocks' key
}

TEST_F(CacheStore, OpeningRemovesFilesUnusedFor30Days) {
  Sql("BEGIN");
  AddFile(1, "old", 31 * 24h);
  AddBlock(1, 0, "a");
  AddBlock(1, 1, "b");
  AddFile(2, "recent", 29 * 24h);
  AddBlock(2, 0, "c");
  AddBlock(3, 0, "orphan");  // no file row: never cleaned up
  for (int i = 0; i < 600; ++i) AddFile(1000 + i, "", 40 * 24h);  // more inodes than one statement binds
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
  std::string now = FormatAtime(Clock::now());
  EXPECT_EQ(Range(4, 0, 128), "F:");
  std::string after = Query("SELECT atime FROM cached_files");
  EXPECT_NE(after, before);
  EXPECT_GE(after, now);
  EXPECT_EQ(Query("SELECT fuuid FROM cached_files"), "F;");
}

TEST_F(CacheStore, RangeIsHalfOpenAndSameFileKeepsTheRest) {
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
  cache_->WriteCachedFileBlocks(9, 0, 1, "U", {{0, "n"}}, false);
  cache_->WriteCachedFileBlocks(7, 0, 1, "S", {{0, "old"}}, false);
  std::string files = Query("SELECT inode, fuuid FROM cached_files ORDER BY inode");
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
  EXPECT_EQ(Range(4, 0, 2), ":0=,1=x,");
}

TEST_F(CacheStore, WriteWithNoBlocksRecordsFileAndClearsRange) {
  cache_->WriteCachedFileBlocks(6, 0, 4, "F", {{0, "a"}, {3, "d"}}, false);
  cache_->WriteCachedFileBlocks(6, 2, 2, "F", {}, true);
  EXPECT_EQ(Blocks(6), "0|a;");
}

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Cache::Init("/nonexistent-dir/vorn.cache"), ::testing::ExitedWithCode(1), "unable to open");
  std::string dir = testing::TempDir();
  FILE* f = std::fopen((dir + "/garbage").c_str(), "w");
  std::fputs("this is not a database, not at all, but long enough to look like a header", f);
  std::fclose(f);
  EXPECT_EXIT(Cache::Init(dir + "/garbage"), ::testing::ExitedWithCode(1), "not a database");
}

}  // namespace
}  // namespace tovelcli
