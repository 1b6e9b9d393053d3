#include "vornsrv/postgres/blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "tovellib/crypt/crypt.h"
#include "vornsrv/postgres/objects_table.h"
#include "vornsrv/postgres/testing/test_db.h"
#include "vornsrv/rados/objects.h"

namespace vornsrv::postgres {
namespace {

constexpr uint64_t kFull = MaxStoredBlock(Format::V1);  // the accounts here are of format 1
constexpr Time kNow{1700000000, 5};

// The stored bytes of block idx in its version v.
std::string Block(uint64_t idx, int v, size_t len = kFull) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((idx * 131 + v * 17 + i * 7) & 0xff);
  return s;
}

struct Read {
  std::string data;
  Digest hash;
};

// One frontend's view: a connection, its session and its block part.
struct Frontend {
  std::unique_ptr<Session> session;
  std::unique_ptr<PgBlocks> blocks;
};

// The parameter says where block data goes: "table" (the database) or
// "rados" (a namespace of its own in the test cluster's pool).
class PgBlocksTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!db_.missing().empty()) GTEST_SKIP() << db_.missing();
    if (GetParam() == "rados") {
      const char* conf = std::getenv("VORN_TEST_CEPH_CONF");
      const char* pool = std::getenv("VORN_TEST_RADOS_POOL");
      if (!conf || !*conf || !pool || !*pool)
        GTEST_SKIP() << "VORN_TEST_CEPH_CONF and VORN_TEST_RADOS_POOL are not set (scripts/test starts a Ceph "
                        "cluster and sets them)";
      StoreSettings settings;
      settings.blocks = std::string("rados:") + pool + "/" + db_.schema();
      settings.cephConf = conf;
      auto r = OpenRadosObjects(settings);
      ASSERT_TRUE(r) << r.error().msg;
      rados_ = std::move(*r);
    }
    auto c = db_.Open();
    ASSERT_TRUE(c) << c.error().message;
    sql_ = std::move(*c);
    fe_ = Connect();
    probe_ = rados_ ? rados_->Open() : OpenTableObjects(*fe_.session);
    acc_ = AddAccount(0);
    file_ = AddNode(acc_, kTypeFile | 0644);
  }

  Frontend Connect() {
    auto c = db_.Open();
    EXPECT_TRUE(c) << c.error().message;
    Frontend f;
    f.session = std::make_unique<Session>(std::move(*c));
    f.blocks = std::make_unique<PgBlocks>(*f.session, rados_ ? rados_->Open() : OpenTableObjects(*f.session));
    return f;
  }

  // The objects ever made that still hold data.
  std::vector<uint64_t> ObjectsWithData() {
    std::vector<uint64_t> out;
    auto last = Int("SELECT last_value FROM block_objects_id_seq");
    std::string byte;
    for (int64_t id = 1; id <= last; ++id) {
      std::string name = ObjectName(id);
      ObjectExtent e{name, 0, 1};
      if (probe_->Read(std::span(&e, 1), byte)) out.push_back(id);
    }
    return out;
  }

  uint64_t AddAccount(uint64_t quota) {
    auto r = sql_->Run(
        "INSERT INTO accounts(email, nickname, quota, created, format) VALUES($1::bytea, 'n', $2::bigint, 0, 1) "
        "RETURNING id",
        AsBytes("a" + std::to_string(++accounts_) + "@example.org"), quota);
    EXPECT_TRUE(r) << r.error().message;
    return r->UInt(0, 0);
  }
  uint64_t AddNode(uint64_t acc, uint32_t mode) {
    auto r = sql_->Run(
        "INSERT INTO nodes(acc_id, parent, name, mode, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, "
        "btime_s, btime_ns, fuuid) VALUES($1::bigint, 1, $2::bytea, $3::bigint, 0,0,0,0,0,0,0,0, 'uuid'::bytea) "
        "RETURNING inode",
        acc, AsBytes("f" + std::to_string(++nodes_)), mode);
    EXPECT_TRUE(r) << r.error().message;
    return r->UInt(0, 0);
  }
  // A single integer the query answers.
  template <class... A>
  int64_t Int(std::string_view sql, A&&... args) {
    auto r = sql_->Run(sql, std::forward<A>(args)...);
    EXPECT_TRUE(r) << r.error().message;
    return r && !r->Empty() ? r->Int(0, 0) : -1;
  }

  Out<uint64_t> Write(PgBlocks& b, std::vector<std::pair<uint64_t, std::string>> blocks, uint64_t file = 0) {
    std::vector<BlockIn> in;
    for (auto& [i, d] : blocks) in.push_back({i, d});
    return b.Write(acc_, file ? file : file_, in, kNow);
  }
  std::map<uint64_t, Read> ReadAll(PgBlocks& b, uint64_t first = 0, uint64_t count = 1 << 20) {
    std::map<uint64_t, Read> out;
    std::string fuuid;
    auto r = b.ReadBlocks(acc_, file_, first, count, fuuid, [&](uint64_t i, std::string_view d, const Digest& h) {
      out[i] = {std::string(d), h};
      return true;
    });
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(fuuid, "uuid");
    return out;
  }
  Attr Stat() {
    auto a = fe_.session->LoadAttr(acc_, file_);
    EXPECT_TRUE(a);
    return a.value_or(Attr{});
  }
  int64_t Used() { return Int("SELECT used FROM accounts WHERE id=$1::bigint", acc_); }

  // The index and the object rows agree: every object's live bytes are the
  // blocks that name it, blocks of one object never overlap and lie within
  // its committed size, and the account is charged what its blocks hold.
  void ExpectConsistent() {
    EXPECT_EQ(Int("SELECT COUNT(*) FROM block_objects o WHERE o.size - o.dead <> "
                  "(SELECT COALESCE(SUM(len), 0) FROM file_blocks b WHERE b.obj = o.id)"),
              0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM file_blocks b JOIN block_objects o ON o.id = b.obj "
                  "WHERE b.pos + b.len > o.size"),
              0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM file_blocks b "
                  "WHERE NOT EXISTS (SELECT 1 FROM block_objects o WHERE o.id = b.obj)"),
              0);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM file_blocks a JOIN file_blocks b ON a.obj = b.obj AND a.idx <> b.idx "
                  "AND a.pos < b.pos + b.len AND b.pos < a.pos + a.len"),
              0);
    EXPECT_EQ(Used(), Int("SELECT COALESCE(SUM(len), 0) FROM file_blocks"));
    // Data of an object without a row is what a removal or a failed change
    // left behind.
    for (uint64_t id : ObjectsWithData())
      EXPECT_EQ(Int("SELECT COUNT(*) FROM block_objects WHERE id=$1::bigint", id), 1) << "object " << id;
  }

  testing::TestDb db_;
  std::shared_ptr<ObjectBackend> rados_;  // null: the table store
  std::unique_ptr<Conn> sql_;
  Frontend fe_;
  std::unique_ptr<ObjectStore> probe_;
  uint64_t acc_ = 0, file_ = 0;
  int accounts_ = 0, nodes_ = 0;
};

TEST_P(PgBlocksTest, WriteOverwriteTruncateRoundTrip) {
  PgBlocks& b = *fe_.blocks;
  ASSERT_EQ(Write(b, {{0, Block(0, 1)}, {1, Block(1, 1)}, {2, Block(2, 1, 100)}}), 3u);
  EXPECT_EQ(Stat().size, 2 * kBlockSize + 100 - BlockOverhead(Format::V1));
  EXPECT_EQ(Stat().numBlks, 3u);
  EXPECT_EQ(Stat().mtime.sec, kNow.sec);
  EXPECT_EQ(Used(), static_cast<int64_t>(2 * kFull + 100));
  auto r = ReadAll(b);
  ASSERT_EQ(r.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].data, Block(i, 1, i == 2 ? 100 : kFull));
    EXPECT_EQ(r[i].hash, tovel::crypt::Sha256(tovel::crypt::AsBytes(r[i].data)));
  }

  // An overwrite replaces the block, charges the difference, leaves the size.
  ASSERT_EQ(Write(b, {{1, Block(1, 2, 50)}}), 1u);
  r = ReadAll(b, 1, 1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[1].data, Block(1, 2, 50));
  EXPECT_EQ(Used(), static_cast<int64_t>(kFull + 50 + 100));
  EXPECT_EQ(Stat().size, 2 * kBlockSize + 100 - BlockOverhead(Format::V1));
  ExpectConsistent();

  // Truncate keeps the blocks below the offset and stores the new last one.
  std::string last = Block(1, 3, 40);
  BlockIn in{1, last};
  ASSERT_TRUE(b.Truncate(acc_, file_, 1, std::span(&in, 1), 2, kBlockSize + 24, kNow));
  r = ReadAll(b);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].data, Block(0, 1));
  EXPECT_EQ(r[1].data, last);
  EXPECT_EQ(Stat().size, kBlockSize + 24);
  EXPECT_EQ(Stat().numBlks, 2u);
  EXPECT_EQ(Used(), static_cast<int64_t>(kFull + 40));
  ExpectConsistent();

  ASSERT_TRUE(b.Truncate(acc_, file_, 0, {}, 0, 0, kNow));
  EXPECT_TRUE(ReadAll(b).empty());
  EXPECT_EQ(Used(), 0);
  // Every object was all dead: rows and data are gone.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM block_objects"), 0);
  EXPECT_TRUE(ObjectsWithData().empty());
  EXPECT_TRUE(b.Sync(acc_, file_));
}

TEST_P(PgBlocksTest, RefusalsAsTheEmbeddedEngine) {
  PgBlocks& b = *fe_.blocks;
  uint64_t dir = AddNode(acc_, kTypeDir | 0755);
  std::string tooLong = Block(0, 1, kFull + 1);
  struct Case {
    const char* what;
    uint64_t acc, inode;
    std::string data;
    Code want;
  } cases[] = {
      {"block longer than the format allows", acc_, file_, tooLong, refusal::kBlockTooLong},
      {"no such file", acc_, file_ + 1000, Block(0, 1), refusal::kNoInode},
      {"no such account", acc_ + 1000, file_, Block(0, 1), refusal::kNoInode},
      {"another account's file", AddAccount(0), file_, Block(0, 1), refusal::kNoInode},
      {"a directory", acc_, dir, Block(0, 1), kEISDIR},
  };
  for (const auto& c : cases) {
    BlockIn in{0, c.data};
    auto w = b.Write(c.acc, c.inode, std::span(&in, 1), kNow);
    EXPECT_EQ(w, Err(c.want)) << c.what;
    EXPECT_EQ(b.Truncate(c.acc, c.inode, 0, std::span(&in, 1), 1, 1, kNow), Err(c.want)) << c.what;
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM file_blocks"), 0);
  std::string fuuid;
  auto none = [](uint64_t, std::string_view, const Digest&) { return true; };
  EXPECT_EQ(b.ReadBlocks(acc_, file_ + 1000, 0, 1, fuuid, none), Err(kENOENT));
  EXPECT_EQ(b.ReadBlocks(acc_, dir, 0, 1, fuuid, none), Err(kEISDIR));
  EXPECT_EQ(b.Sync(acc_, file_ + 1000), Err(refusal::kNoInode));
}

TEST_P(PgBlocksTest, RefusedWriteLeavesNothingAndItsPlaceIsReused) {
  PgBlocks& b = *fe_.blocks;
  ASSERT_TRUE(sql_->Run("UPDATE accounts SET quota=$1::bigint WHERE id=$2::bigint", 3 * kFull, acc_));
  ASSERT_EQ(Write(b, {{0, Block(0, 1)}}), 1u);
  // Written to the objects first, then refused for the quota: past the
  // committed size of the file's object, and to a new object of another file.
  EXPECT_EQ(Write(b, {{1, Block(1, 1)}, {2, Block(2, 1)}, {3, Block(3, 1)}}), Err(refusal::kQuota));
  uint64_t other = AddNode(acc_, kTypeFile | 0644);
  EXPECT_EQ(Write(b, {{0, Block(0, 1)}, {1, Block(1, 1)}, {2, Block(2, 1)}}, other), Err(refusal::kQuota));
  EXPECT_EQ(ReadAll(b).size(), 1u);
  EXPECT_EQ(Stat().numBlks, 1u);
  EXPECT_EQ(Used(), static_cast<int64_t>(kFull));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM block_objects"), 1);
  EXPECT_EQ(ObjectsWithData().size(), 1u);
  ExpectConsistent();
  // The next write goes where the refused one went: right after block 0.
  ASSERT_EQ(Write(b, {{1, Block(1, 2)}}), 1u);
  EXPECT_EQ(Int("SELECT pos FROM file_blocks WHERE idx=1"), static_cast<int64_t>(kFull));
  EXPECT_EQ(ReadAll(b)[1].data, Block(1, 2));
  ExpectConsistent();
}

TEST_P(PgBlocksTest, LargeFileSpansObjectsAndReadsInPieces) {
  PgBlocks& b = *fe_.blocks;
  constexpr uint64_t n = (kObjectMax / kFull) + 300;  // more than one object holds
  std::vector<std::pair<uint64_t, std::string>> blocks;
  for (uint64_t i = 0; i < n; ++i) blocks.emplace_back(i, Block(i, 1));
  ASSERT_EQ(Write(b, blocks), n);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM block_objects"), 2);
  EXPECT_LE(Int("SELECT MAX(size) FROM block_objects"), static_cast<int64_t>(kObjectMax));
  auto r = ReadAll(b);
  ASSERT_EQ(r.size(), n);
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(r[i].data, Block(i, 1)) << i;
  // A range across the objects' boundary, and a visitor that stops.
  r = ReadAll(b, n - 400, 200);
  ASSERT_EQ(r.size(), 200u);
  EXPECT_EQ(r.begin()->first, n - 400);
  int seen = 0;
  std::string fuuid;
  ASSERT_TRUE(b.ReadBlocks(acc_, file_, 0, n, fuuid, [&](uint64_t, std::string_view, const Digest&) {
    return ++seen < 5;
  }));
  EXPECT_EQ(seen, 5);
  ExpectConsistent();

  // One push over every block of the first object, block 0 given twice:
  // that object dies whole, the earlier copy of block 0 is dead at once in
  // the object it went to, which stays.
  constexpr uint64_t inFirst = kObjectMax / kFull;
  std::vector<std::pair<uint64_t, std::string>> over{{0, Block(0, 2)}};
  for (uint64_t i = 0; i < inFirst; ++i) over.emplace_back(i, Block(i, 3));
  ASSERT_EQ(Write(b, over), inFirst + 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM block_objects WHERE id=1"), 0);
  EXPECT_EQ(Int("SELECT SUM(dead)::bigint FROM block_objects"), static_cast<int64_t>(kFull));
  EXPECT_EQ(Used(), static_cast<int64_t>(n * kFull));
  r = ReadAll(b);
  ASSERT_EQ(r.size(), n);
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(r[i].data, Block(i, i < inFirst ? 3 : 1)) << i;
  ExpectConsistent();
  // Cut to nothing: every object goes.
  ASSERT_TRUE(b.Truncate(acc_, file_, 0, {}, 0, 0, kNow));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM block_objects"), 0);
  EXPECT_TRUE(ObjectsWithData().empty());
  EXPECT_EQ(Used(), 0);
}

TEST_P(PgBlocksTest, WastedObjectsAreCompacted) {
  PgBlocks& b = *fe_.blocks;
  std::vector<std::pair<uint64_t, std::string>> v1, v2;
  for (uint64_t i = 0; i < 64; ++i) {
    v1.emplace_back(i, Block(i, 1));
    v2.emplace_back(i, Block(i, 2));
  }
  ASSERT_EQ(Write(b, v1), 64u);
  ASSERT_EQ(Write(b, v2), 64u);
  // Half of the one object was dead: its live half moved to a new object.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM block_objects"), 1);
  EXPECT_EQ(Int("SELECT dead FROM block_objects"), 0);
  EXPECT_EQ(Int("SELECT size FROM block_objects"), static_cast<int64_t>(64 * kFull));
  auto r = ReadAll(b);
  ASSERT_EQ(r.size(), 64u);
  for (uint64_t i = 0; i < 64; ++i) ASSERT_EQ(r[i].data, Block(i, 2)) << i;
  ExpectConsistent();
}

TEST_P(PgBlocksTest, DroppedFileGivesBackItsBytesAndObjects) {
  PgBlocks& b = *fe_.blocks;
  ASSERT_EQ(Write(b, {{0, Block(0, 1)}, {5, Block(5, 1, 30)}}), 2u);
  ObjectChanges oc;
  auto bytes = fe_.session->Transact([&]() -> Out<uint64_t> {
    oc.NewTry();
    return b.DropFile(file_, oc);
  });
  b.Settle(oc, bytes.has_value());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kFull + 30);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM file_blocks"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM block_objects"), 0);
  EXPECT_TRUE(ObjectsWithData().empty());
}

TEST_P(PgBlocksTest, TwoFrontendsWritingOneFileStayConsistent) {
  Frontend other = Connect();
  constexpr int kRounds = 60;
  std::map<uint64_t, std::string> answered[2];
  auto run = [&](PgBlocks& b, int who) {
    for (int round = 0; round < kRounds; ++round) {
      // The writers' ranges (0..7 and 4..11) overlap on 4..7.
      uint64_t first = who * 4 + static_cast<uint64_t>(round % 3);
      std::vector<std::pair<uint64_t, std::string>> blocks;
      for (uint64_t i = first; i < first + 6; ++i) blocks.emplace_back(i, Block(i, who * 1000 + round));
      auto w = Write(b, blocks);
      ASSERT_TRUE(w) << w.error();
      for (auto& [i, d] : blocks) answered[who][i] = d;
    }
  };
  std::thread t([&] { run(*other.blocks, 1); });
  run(*fe_.blocks, 0);
  t.join();
  auto r = ReadAll(*fe_.blocks);
  // Every block is one that some answered write stored, whole.
  for (auto& [i, got] : r) {
    bool known = false;
    for (int who = 0; who < 2; ++who)
      for (int round = 0; round < kRounds && !known; ++round) known = got.data == Block(i, who * 1000 + round);
    EXPECT_TRUE(known) << "block " << i;
    EXPECT_EQ(got.hash, tovel::crypt::Sha256(tovel::crypt::AsBytes(got.data)));
  }
  // Blocks only one writer touched are its last version.
  EXPECT_EQ(r[0].data, answered[0][0]);
  EXPECT_EQ(r[11].data, answered[1][11]);
  EXPECT_EQ(r.size(), 12u);
  EXPECT_EQ(Stat().numBlks, 12u);
  ExpectConsistent();
}

TEST_P(PgBlocksTest, ReadsWhileObjectsAreCompactedAndRemoved) {
  Frontend reader = Connect();
  std::atomic<bool> done{false};
  int reads = 0, failures = 0, wrong = 0;
  std::thread t([&] {
    while (!done) {
      std::string fuuid;
      auto r = reader.blocks->ReadBlocks(acc_, file_, 0, 64, fuuid, [&](uint64_t, std::string_view d, const Digest& h) {
        wrong += h != tovel::crypt::Sha256(tovel::crypt::AsBytes(d));
        return true;
      });
      failures += !r;
      ++reads;
    }
  });
  // Every round writes the file over: its objects fill with dead bytes, are
  // compacted and removed while the reader reads.
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<uint64_t, std::string>> blocks;
    for (uint64_t i = 0; i < 64; ++i) blocks.emplace_back(i, Block(i, round));
    ASSERT_EQ(Write(*fe_.blocks, blocks), 64u);
  }
  done = true;
  t.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(wrong, 0);
  ExpectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Data, PgBlocksTest, ::testing::Values("table", "rados"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vornsrv::postgres
