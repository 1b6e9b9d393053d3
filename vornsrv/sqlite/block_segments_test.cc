// Block data in segment files beside the database: a small file's blocks
// stay inside it, what an interrupted change leaves is cut when the store
// opens again, a refused change leaves no bytes, removals, truncation and
// writing over give the room back, and the blocks of an older database stay
// readable inside it.
#include "vornsrv/sqlite/block_segments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "tovellib/crypt/crypt.h"
#include "tovellib/sqlite.h"
#include "vornsrv/compaction.h"
#include "vornsrv/sqlite/store.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The first block index that a file without segments does not keep inside
// the database.
constexpr uint64_t kPastInline = 16;

std::string Sealed(uint64_t index, char salt, size_t len = 4112) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(salt + (index * 31 + i) % 29);
  return s;
}

class BlockSegments : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.path() + "/vornsrv.db";
    Reopen();
    acc = *store->AddAccount("seg@example.org", "seg", 0, Format::V1, 1);
    file = *store->NewNode(acc, "/f", 0x81a4, t);
  }
  void Reopen() {
    store.reset();
    auto s = OpenSqliteStore(std::make_shared<SqliteShared>(path));
    ASSERT_TRUE(s) << s.error().msg;
    store = std::move(*s);
  }
  // Writes blocks [first, first+count) with the salt and notes them in want.
  Out<uint64_t> Write(uint64_t first, uint64_t count, char salt) {
    std::vector<std::string> data;
    std::vector<BlockIn> blocks;
    for (uint64_t i = first; i < first + count; ++i) data.push_back(Sealed(i, salt));
    for (uint64_t i = 0; i < count; ++i) blocks.push_back({first + i, data[i]});
    auto r = store->Write(acc, file, blocks, t);
    if (r)
      for (uint64_t i = 0; i < count; ++i) want[first + i] = data[i];
    return r;
  }
  std::map<uint64_t, std::string> Read() {
    std::map<uint64_t, std::string> got;
    std::string fuuid;
    auto r = store->ReadBlocks(acc, file, 0, 1 << 20, fuuid, [&](uint64_t i, std::string_view d, const Digest& h) {
      EXPECT_EQ(h, tovel::crypt::Sha256(tovel::crypt::AsBytes(d))) << "block " << i;
      got[i] = std::string(d);
      return true;
    });
    EXPECT_TRUE(r);
    return got;
  }
  std::string Segments() const { return SegmentDirPath(path); }
  uint64_t SegmentBytes() const {
    uint64_t n = 0;
    for (const auto& e : fs::directory_iterator(Segments())) n += e.file_size();
    return n;
  }
  size_t SegmentFiles() const {
    return std::distance(fs::directory_iterator(Segments()), fs::directory_iterator());
  }

  TempDir dir;
  std::string path;
  std::unique_ptr<Store> store;
  uint64_t acc = 0, file = 0;
  Time t{1, 0};
  std::map<uint64_t, std::string> want;  // what the file holds
};

TEST_F(BlockSegments, ASmallFileStaysInsideUntilItGrows) {
  ASSERT_TRUE(Write(0, 4, 'a'));
  EXPECT_EQ(SegmentFiles(), 0u);
  EXPECT_EQ(Read(), want);
  ASSERT_TRUE(Write(kPastInline, 2, 'b'));
  EXPECT_EQ(SegmentBytes(), 2 * 4112u);
  ASSERT_TRUE(Write(1, 1, 'c'));  // a file with a segment writes into it
  EXPECT_EQ(SegmentBytes(), 3 * 4112u);
  Reopen();
  EXPECT_EQ(Read(), want);
  EXPECT_EQ(store->Usage(acc)->used, kNodeCharge + 6 * 4112);
  ASSERT_TRUE(store->RemoveNode(acc, "/f", false, t));
  EXPECT_EQ(SegmentFiles(), 0u);
  EXPECT_EQ(store->Usage(acc)->used, 0u);
}

TEST_F(BlockSegments, WhatAnInterruptedChangeLeftIsCutOnOpen) {
  ASSERT_TRUE(Write(kPastInline, 4, 'a'));
  ASSERT_TRUE(store->Sync(acc, file));
  ASSERT_EQ(SegmentFiles(), 1u);
  std::string seg = fs::directory_iterator(Segments())->path();
  uint64_t committed = fs::file_size(seg);
  EXPECT_EQ(committed, 4 * 4112u) << "each block written once";
  store.reset();
  // As a kill -9 leaves it: blocks appended without their index commit, and
  // the file of a segment whose row was never committed.
  std::ofstream(seg, std::ios::app) << Sealed(9, 'z');
  std::ofstream(Segments() + "/99") << Sealed(9, 'z');
  Reopen();
  EXPECT_EQ(fs::file_size(seg), committed);
  EXPECT_FALSE(fs::exists(Segments() + "/99"));
  EXPECT_EQ(Read(), want);
  ASSERT_TRUE(Write(kPastInline + 4, 2, 'b'));
  EXPECT_EQ(Read(), want);
  EXPECT_EQ(fs::file_size(seg), 6 * 4112u);
}

TEST_F(BlockSegments, ARefusedWriteLeavesNoBytes) {
  ASSERT_TRUE(Write(0, 2, 'a'));
  uint64_t before = SegmentBytes();
  auto small = *store->AddAccount("small@example.org", "small", kNodeCharge + 3 * 4112, Format::V1, 1);
  auto smallFile = *store->NewNode(small, "/g", 0x81a4, t);
  std::string a = Sealed(0, 'q'), b = Sealed(1, 'q'), c = Sealed(2, 'q'), d = Sealed(3, 'q');
  constexpr uint64_t k = kPastInline;
  std::vector<BlockIn> four{{k, a}, {k + 1, b}, {k + 2, c}, {k + 3, d}};
  EXPECT_EQ(store->Write(small, smallFile, four, t), std::unexpected(refusal::kQuota));
  EXPECT_EQ(SegmentBytes(), before) << "the new segment went with the refusal";
  // Into an existing segment: the refused blocks are cut from its end.
  ASSERT_TRUE(store->Write(small, smallFile, std::span(four).first(1), t));
  before = SegmentBytes();
  EXPECT_EQ(store->Write(small, smallFile, std::span(four).subspan(1), t), std::unexpected(refusal::kQuota));
  EXPECT_EQ(SegmentBytes(), before);
  EXPECT_EQ(store->StatInode(small, smallFile)->numBlks, kPastInline + 1);
  EXPECT_EQ(Read(), want);
}

TEST_F(BlockSegments, RemovalAndTruncationGiveTheRoomBack) {
  // 10 MiB: more than one segment.
  for (uint64_t first = 0; first < 2560; first += 256) ASSERT_TRUE(Write(first, 256, 'a'));
  EXPECT_EQ(SegmentFiles(), 2u);
  EXPECT_EQ(SegmentBytes(), 2560 * 4112u);
  EXPECT_EQ(Read(), want);

  // Keeps block 0 and a new last block: the rest is dead, the first segment
  // is compacted and the second, with nothing alive, goes.
  std::string last = Sealed(1, 'n', 1000);
  BlockIn lastBlock{1, last};
  ASSERT_TRUE(store->Truncate(acc, file, 1, {&lastBlock, 1}, 2, 4096 + 984, t));
  want.erase(want.upper_bound(0), want.end());
  want[1] = last;
  EXPECT_EQ(Read(), want);
  EXPECT_EQ(SegmentBytes(), 4112u + 1000u);
  EXPECT_EQ(store->Usage(acc)->used, kNodeCharge + 4112 + 1000);

  ASSERT_TRUE(store->RemoveNode(acc, "/f", false, t));
  EXPECT_EQ(SegmentFiles(), 0u);
  EXPECT_EQ(store->Usage(acc)->used, 0u);
}

TEST_F(BlockSegments, WritingOverKeepsTheDiskWithinTwiceTheData) {
  constexpr uint64_t kBlocks = 512, kPush = 16;
  for (uint64_t first = 0; first < kBlocks; first += 128) ASSERT_TRUE(Write(first, 128, 'a'));
  std::mt19937 rng(7);
  uint64_t most = 0;
  for (int round = 0; round < 10 * static_cast<int>(kBlocks / kPush); ++round) {
    uint64_t first = rng() % (kBlocks - kPush);
    ASSERT_TRUE(Write(first, kPush, static_cast<char>('b' + round % 20)));
    most = std::max(most, SegmentBytes());
  }
  uint64_t data = kBlocks * 4112;
  EXPECT_LE(most, 2 * data + kCompactMinDead + kPush * 4112);
  EXPECT_EQ(Read(), want);
  Reopen();
  EXPECT_EQ(Read(), want);
  EXPECT_EQ(store->Usage(acc)->used, kNodeCharge + data);
}

// Reads on another connection while writes compact and remove segments:
// every read finds the files its index names, and each block it gets is one
// that was written there.
TEST_F(BlockSegments, ReadsNeverMissAFileThatCompactionRemoves) {
  constexpr uint64_t kBlocks = 256, kPush = 32;
  ASSERT_TRUE(Write(0, kBlocks, 'a'));
  auto shared = std::make_shared<SqliteShared>(path);
  auto writer = OpenSqliteStore(shared), reader = OpenSqliteStore(shared);
  ASSERT_TRUE(writer && reader);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread readThread([&] {
    while (!done) {
      std::string fuuid;
      auto r = (*reader)->ReadBlocks(acc, file, 0, kBlocks, fuuid, [&](uint64_t i, std::string_view d, const Digest&) {
        bool known = false;
        for (char salt = 'a'; salt <= 'a' + 20 && !known; ++salt) known = d == Sealed(i, salt);
        if (!known) ++bad;
        return true;
      });
      if (!r) ++bad;
      ++reads;
    }
  });
  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    uint64_t first = rng() % (kBlocks - kPush);
    std::vector<std::string> data;
    std::vector<BlockIn> blocks;
    for (uint64_t i = 0; i < kPush; ++i) data.push_back(Sealed(first + i, static_cast<char>('a' + 1 + round % 20)));
    for (uint64_t i = 0; i < kPush; ++i) blocks.push_back({first + i, data[i]});
    ASSERT_TRUE((*writer)->Write(acc, file, blocks, t));
  }
  done = true;
  readThread.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(SegmentBytes(), 2 * kBlocks * 4112 + kCompactMinDead + kPush * 4112) << "compaction ran";
}

// A database of schema version 4 kept every block inside (file_blocks.data)
// and had no segment directory.
TEST_F(BlockSegments, AnOlderDatabaseKeepsItsBlocksInside) {
  store.reset();
  fs::remove_all(Segments());
  {
    auto db = tovel::sqlite::Db::Open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("DROP INDEX file_blocks_seg; ALTER TABLE file_blocks DROP COLUMN seg;"
                            "ALTER TABLE file_blocks DROP COLUMN pos; ALTER TABLE file_blocks DROP COLUMN len;"
                            "DROP TABLE block_segments; PRAGMA user_version=4;"));
    auto ins = (*db)->Prepare("INSERT INTO file_blocks(inode, idx, hash, data) VALUES(?,?,?,?)");
    ASSERT_TRUE(ins);
    for (uint64_t i = 0; i < 3; ++i) {
      want[i] = Sealed(i, 'o');
      auto h = tovel::crypt::Sha256(tovel::crypt::AsBytes(want[i]));
      ins->Bind(1, static_cast<int64_t>(file)).Bind(2, static_cast<int64_t>(i)).BindBlob(3, std::span<const uint8_t>(h));
      ins->BindBlob(4, want[i]);
      ASSERT_TRUE(ins->Run());
      ins->Reset();
    }
    auto set = (*db)->Prepare("UPDATE nodes SET size=?, num_blks=3 WHERE inode=?");
    ASSERT_TRUE(set);
    set->Bind(1, int64_t{3 * 4096}).Bind(2, static_cast<int64_t>(file));
    ASSERT_TRUE(set->Run());
    ASSERT_TRUE((*db)->Exec("UPDATE accounts SET used=" + std::to_string(kNodeCharge + 3 * 4112)));
  }
  Reopen();
  EXPECT_EQ(Read(), want);
  EXPECT_EQ(store->Usage(acc)->used, kNodeCharge + 3 * 4112);
  ASSERT_TRUE(Write(kPastInline, 1, 'n'));  // past the blocks kept inside: into a segment
  ASSERT_TRUE(Write(1, 1, 'n'));           // written over: now in the segment
  EXPECT_EQ(Read(), want);
  EXPECT_EQ(SegmentBytes(), 2 * 4112u);
  ASSERT_TRUE(store->Truncate(acc, file, 2, {}, 2, 2 * 4096, t));
  want.erase(want.find(2), want.end());
  EXPECT_EQ(Read(), want);
  EXPECT_EQ(store->Usage(acc)->used, kNodeCharge + 2 * 4112);
  Reopen();
  EXPECT_EQ(Read(), want);
  ASSERT_TRUE(store->RemoveNode(acc, "/f", false, t));
  EXPECT_EQ(store->Usage(acc)->used, 0u);
  EXPECT_EQ(SegmentFiles(), 0u);
  store.reset();
  auto db = tovel::sqlite::Db::Open(path);
  ASSERT_TRUE(db);
  auto v = (*db)->Prepare("PRAGMA user_version");
  ASSERT_TRUE(v && *v->Step());
  EXPECT_EQ(v->Int(0), 5);
}

}  // namespace
}  // namespace vornsrv
