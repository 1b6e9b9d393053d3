// vornsrv migrate's copy: a SQLite data directory filled through the
// protocol, copied into a target kept in memory (one that checks parents and
// can damage what it reads back), resumed after being cut short, and the
// source's files left as they were.
#include "vornsrv/migrate/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tovellib/sqlite.h"
#include "vornsrv/codes.h"
#include "vornsrv/migrate/testing/source.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv::migrate {
namespace {

using namespace vornsrv::testing;
namespace crypt = tovel::crypt;

// A target in memory. It refuses a node whose parent it does not hold yet.
class MemoryImport final : public StoreImport {
 public:
  std::map<uint64_t, AccountRow> accounts;
  std::map<uint64_t, KeyRow> keys;
  std::map<Digest, CodeRow> codes;
  std::map<Digest, SigninRow> signins;
  std::map<uint64_t, NodeRow> nodes;
  std::map<std::pair<uint64_t, std::string>, std::string> xattrs;
  std::map<uint64_t, std::map<uint64_t, std::string>> blocks;
  int finished = 0;
  uint64_t damage = 0;  // an inode whose first block reads back changed

  Out<void> PutAccount(const AccountRow& r) override { return Put(accounts, r.id, r); }
  Out<void> PutKey(const KeyRow& r) override { return Put(keys, r.id, r); }
  Out<void> PutCode(const CodeRow& r) override { return Put(codes, r.codeHash, r); }
  Out<void> PutSignin(const SigninRow& r) override { return Put(signins, r.digest, r); }
  Out<void> PutNode(const NodeRow& r) override {
    // Parent 0 passes without a lookup. A child put before its parent gets kENOENT, so a copy in
    // the wrong order fails.
    if (r.parent != 0 && !nodes.contains(r.parent)) return Err(kENOENT);
    return Put(nodes, r.attr.inode, r);
  }
  Out<void> PutXattr(const XattrRow& r) override { return Put(xattrs, std::pair{r.inode, r.name}, r.value); }
  Out<void> PutBlocks(uint64_t inode, std::span<const BlockRow> rows) override {
    auto& file = blocks[inode];
    // The old blocks go first, so a file put again holds exactly the new rows and nothing left
    // from a partial copy.
    file.clear();
    for (const auto& b : rows) file[b.index] = b.data;
    return {};
  }
  Out<std::vector<std::pair<uint64_t, Digest>>> ReadBackDigests(uint64_t inode) override {
    std::vector<std::pair<uint64_t, Digest>> out;
    // The pair is taken by value, so the damage below changes what is read back and leaves the
    // stored block as it was.
    for (auto [index, data] : blocks[inode]) {
      // The result is still empty only at the first block. Flipping one bit changes its digest but
      // neither the block count nor the byte count, so Verify gets past the totals and fails on
      // the digest.
      if (inode == damage && out.empty()) data[0] ^= 1;
      out.emplace_back(index, crypt::Sha256(crypt::AsBytes(data)));
    }
    return out;
  }
  // The lookup with contains keeps a mere question from adding an empty file to the map, which
  // would upset the tests that count its entries.
  Out<uint64_t> BlockCount(uint64_t inode) override { return blocks.contains(inode) ? blocks[inode].size() : 0; }
  Out<void> Finish() override {
    ++finished;
    return {};
  }
  Out<StoreCounts> Counts() override {
    // The two zeros are the block and byte totals, summed in the loop below; the sizes must follow
    // the order of the fields in StoreCounts.
    StoreCounts c{accounts.size(), keys.size(), codes.size(), signins.size(), nodes.size(), xattrs.size(), 0, 0};
    for (const auto& [inode, file] : blocks)
      for (const auto& [index, data] : file) {
        ++c.blocks;
        c.blockBytes += data.size();
      }
    return c;
  }

 private:
  template <class M, class K, class V>
  Out<void> Put(M& m, const K& k, const V& v) {
    // A second run puts the same rows again. Replacing them under their key keeps the counts equal
    // to the source's.
    m.insert_or_assign(k, v);
    return {};
  }
};

// Each test gets its own freshly filled source directory, so a test may damage it without
// affecting the others.
class Migrate : public ::testing::Test {
 protected:
  void SetUp() override { source = FillSource(tmp.path() + "/data"); }

  // For runs expected to succeed: it opens the source anew each time and fails the test on an
  // error. Tests that expect an error call CopyAndVerify themselves.
  Summary Copy(StoreImport& to, Options opts = {}) {
    auto from = SqliteExport::Open(tmp.path() + "/data");
    EXPECT_TRUE(from) << from.error().msg;
    auto s = CopyAndVerify(**from, to, opts);
    EXPECT_TRUE(s) << s.error().msg;
    return s.value_or(Summary{});
  }

  TempDir tmp;
  SourceContents source;
};

TEST_F(Migrate, CopiesEveryRowAndBlockAndLeavesTheSourceAlone) {
  // Taken before the first open of the source and compared after the second run, so it covers both
  // a full copy and one that skips every file.
  auto before = DirectoryContents(tmp.path() + "/data");
  MemoryImport to;
  std::vector<std::string> lines;
  Options opts;
  // A line after every second file makes the first one begin with "migrate: 2 of ", as checked
  // below.
  opts.progressEvery = 2;
  opts.print = [&](const std::string& l) { lines.push_back(l); };
  Summary s = Copy(to, opts);
  EXPECT_TRUE(s.verified);
  EXPECT_EQ(s.filesCopied, source.files.size());

  EXPECT_EQ(to.accounts.size(), 2u);
  for (const auto& [id, a] : to.accounts) EXPECT_EQ(a.keyCheck.size(), 32u) << "key check of account " << id;
  EXPECT_EQ(to.accounts.at(source.accId).email, "src@example.org");
  EXPECT_EQ(to.accounts.at(source.accId).format, Format::V2);
  EXPECT_GT(to.accounts.at(source.accId).used, 0u);
  EXPECT_EQ(to.codes.size(), 1u) << "the unused enrolment code";
  EXPECT_GE(to.signins.size(), 2u);
  for (const auto& [path, want] : source.files) {
    SCOPED_TRACE(path);
    const NodeRow& n = to.nodes.at(want.inode);
    EXPECT_EQ(n.attr.size, want.size);
    EXPECT_EQ(to.blocks.at(want.inode), want.blocks);
  }
  EXPECT_EQ(to.xattrs.at({source.files.at("/docs/moved").inode, "user.tag"}), "quarterly");
  EXPECT_EQ(to.nodes.at(source.files.at("/docs/moved").inode).attr.xattrs, 1u);
  EXPECT_EQ(to.finished, 1);

  ASSERT_FALSE(lines.empty());
  // Nothing is printed after the summary, so it must be the last line.
  EXPECT_EQ(lines.back(), SummaryLine(s));
  EXPECT_EQ(lines.back().rfind("migrated: 2 accounts, ", 0), 0u) << lines.back();
  EXPECT_TRUE(lines.back().ends_with("; verified"));
  EXPECT_EQ(lines.front().rfind("migrate: 2 of ", 0), 0u) << lines.front();

  // A second run finds every file there and verifies it again.
  Summary again = Copy(to);
  EXPECT_TRUE(again.verified);
  EXPECT_EQ(again.filesCopied, 0u);
  EXPECT_EQ(again.filesSkipped, source.files.size());
  EXPECT_EQ(DirectoryContents(tmp.path() + "/data"), before);
}

TEST_F(Migrate, ACopyCutShortFinishesWhenRunAgain) {
  MemoryImport to;
  Options cut;
  cut.stopAfterFiles = 2;
  Summary first = Copy(to, cut);
  EXPECT_FALSE(first.verified);
  EXPECT_EQ(first.filesCopied, 2u);
  // A run that is cut short returns before Finish.
  EXPECT_EQ(to.finished, 0);
  // Must hold before the map's first entry is used below.
  ASSERT_EQ(to.blocks.size(), 2u);
  // A file half there (fewer blocks than the source's) is copied again whole;
  // the other one is taken as it is.
  auto [inode, partial] = *to.blocks.begin();
  // The binding is a copy, so the erase has to go through the map itself. The file is now one
  // block short, its count no longer matches, and the next run puts it again.
  to.blocks.begin()->second.erase(partial.begin()->first);

  Summary rest = Copy(to);
  EXPECT_TRUE(rest.verified);
  EXPECT_EQ(rest.filesSkipped, 1u);
  // Of the two files from the first run only the intact one is skipped: with 5 files in all, 1 is
  // skipped and 4 are copied.
  EXPECT_EQ(rest.filesCopied, source.files.size() - 1);
  for (const auto& [path, want] : source.files) EXPECT_EQ(to.blocks.at(want.inode), want.blocks) << path;
}

// Each case spoils a target that was copied well, then runs again. The second run finds matching
// block counts and puts no blocks. The extra key stays too, since putting rows removes none, and
// it fails the totals before any digest is read.
TEST_F(Migrate, MismatchesAreTheError) {
  struct Case {
    const char* name;
    std::function<void(MemoryImport&)> spoil;  // after a first good copy
    std::string error;
  } cases[] = {
      {"a damaged block", [&](MemoryImport& to) { to.damage = source.files.at("/big").inode; },
       "verification failed: inode " + std::to_string(source.files.at("/big").inode) +
           " block 0 reads back with another digest"},
      {"a row more", [](MemoryImport& to) { to.keys[999] = KeyRow{999, 1, "k", "l", 1}; },
       "verification failed: keys: source 2, target 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh target for each case keeps one kind of damage out of the next.
    MemoryImport to;
    ASSERT_TRUE(Copy(to).verified);
    c.spoil(to);
    auto from = SqliteExport::Open(tmp.path() + "/data");
    ASSERT_TRUE(from);
    auto s = CopyAndVerify(**from, to, {});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().msg, c.error);
  }
}

TEST_F(Migrate, SourceOfAnotherSchemaIsRefusedUntouched) {
  std::string db = tmp.path() + "/data/vornsrv.db";
  struct Case {
    int version;
    std::string says;
  } cases[] = {{4, "is of an older version (4): run the current vornsrv on it once"},
               {kSourceSchema + 1, "is of a newer version"}};
  for (const auto& c : cases) {
    {
      // The handle's scope ends before the snapshot below, so the version change is part of the
      // state that the refused open must leave alone.
      auto w = tovel::sqlite::Db::Open(db);
      ASSERT_TRUE(w);
      ASSERT_TRUE((*w)->Exec("PRAGMA user_version=" + std::to_string(c.version)));
    }
    auto before = DirectoryContents(tmp.path() + "/data");
    auto from = SqliteExport::Open(tmp.path() + "/data");
    ASSERT_FALSE(from);
    EXPECT_NE(from.error().msg.find(c.says), std::string::npos) << from.error().msg;
    EXPECT_EQ(DirectoryContents(tmp.path() + "/data"), before);
  }
  // A directory that does not exist is an error as well.
  EXPECT_FALSE(SqliteExport::Open(tmp.path() + "/nowhere"));
}

TEST_F(Migrate, DamagedSourceBlockIsNamed) {
  {
    auto w = tovel::sqlite::Db::Open(tmp.path() + "/data/vornsrv.db");
    ASSERT_TRUE(w);
    // Only the stored digest of block 1 changes; its data and the number of rows stay, so the
    // mismatch shows only when data and digest are compared.
    auto q = (*w)->Prepare("UPDATE file_blocks SET hash = zeroblob(32) WHERE inode = ? AND idx = 1");
    ASSERT_TRUE(q);
    q->Bind(1, static_cast<int64_t>(source.files.at("/big").inode));
    ASSERT_TRUE(q->Run());
  }
  MemoryImport to;
  auto from = SqliteExport::Open(tmp.path() + "/data");
  ASSERT_TRUE(from);
  auto s = CopyAndVerify(**from, to, {});
  ASSERT_FALSE(s);
  // The source's error arrives with its own wording; only the target's failures are worded as
  // refusals.
  EXPECT_EQ(s.error().msg, "block 1 of inode " + std::to_string(source.files.at("/big").inode) +
                               ": the source's data does not match its digest");
}

}  // namespace
}  // namespace vornsrv::migrate
