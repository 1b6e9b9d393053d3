/*
 * Exercises the import against a test database and is skipped when there is none. The fixture
 * writes through to_ and looks at the tables through sql_, a second connection, which sees only
 * what the import has committed. PutAll stores one small fixed set of rows whose file takes its
 * blocks from the test; varying those blocks checks repeated copies and read-back digests, and a
 * last test checks the ids made after Finish.
 */
#include "vornsrv/postgres/import.h"

#include <gtest/gtest.h>

#include "tovellib/crypt/crypt.h"
#include "vornsrv/postgres/testing/test_db.h"

namespace vornsrv::postgres {
namespace {

Digest HashOf(std::string_view s) { return tovel::crypt::Sha256(tovel::crypt::AsBytes(s)); }

class PgImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so nothing uses the null
    // to_ and sql_.
    if (!db_.missing().empty()) GTEST_SKIP() << db_.missing();
    StoreSettings settings;
    settings.store = db_.uri();
    auto to = OpenPostgresImport(settings);
    ASSERT_TRUE(to) << to.error().msg;
    to_ = std::move(*to);
    auto c = db_.Open();
    ASSERT_TRUE(c);
    sql_ = std::move(*c);
  }

  // A small store: an account with a key, a code and a used sign-in, its
  // root, a file with two blocks and an attribute.
  void PutAll(const std::vector<BlockRow>& blocks) {
    AccountRow acc{.id = 7, .email = "a@example.org", .nickname = "a", .quota = 0, .used = 0, .root = 40,
                   .created = 1, .format = Format::V2, .keyCheck = "check"};
    ASSERT_TRUE(to_->PutAccount(acc));
    ASSERT_TRUE(to_->PutKey({.id = 12, .accId = 7, .publicKey = "der", .label = "laptop", .created = 2}));
    ASSERT_TRUE(to_->PutCode({.codeHash = HashOf("code"), .accId = 7, .label = "phone", .expires = 99}));
    ASSERT_TRUE(to_->PutSignin({.digest = HashOf("signin"), .expires = 98}));
    // The root's empty fuuid is stored as NULL and the file below has one, so both branches of
    // PutNode run.
    NodeRow root{.accId = 7, .parent = 0, .name = "", .attr = {}, .fuuid = ""};
    root.attr.inode = 40;
    root.attr.mode = kTypeDir | 0755;
    ASSERT_TRUE(to_->PutNode(root));
    NodeRow file{.accId = 7, .parent = 40, .name = "f", .attr = {}, .fuuid = "0123456789abcdef"};
    file.attr.inode = kFile;
    file.attr.mode = kTypeFile | 0644;
    // Size and block count are fixed whatever blocks holds; Counts and BlockCount work from
    // file_blocks, not from these fields.
    file.attr.size = 5000;
    file.attr.numBlks = 2;
    file.attr.xattrs = 1;
    ASSERT_TRUE(to_->PutNode(file));
    ASSERT_TRUE(to_->PutXattr({.inode = kFile, .name = "user.a", .value = "v"}));
    ASSERT_TRUE(to_->PutBlocks(kFile, blocks));
  }
  static std::vector<BlockRow> Blocks(int version, int n) {
    std::vector<BlockRow> out;
    for (int i = 0; i < n; ++i) {
      // Block i is 3000 + i bytes of one letter. Blocks(1, 2) gives 3000 of 'b' and 3001 of 'c',
      // Blocks(2, 2) 3000 of 'c' and 3001 of 'd': lengths match between versions, digests do not.
      std::string data(3000 + i, static_cast<char>('a' + version + i));
      out.push_back({static_cast<uint64_t>(i), data, HashOf(data)});
    }
    return out;
  }

  static constexpr uint64_t kFile = 41;
  // Declared before the import and the connection, so it is destroyed after them.
  testing::TestDb db_;
  std::unique_ptr<StoreImport> to_;
  std::unique_ptr<Conn> sql_;
};

TEST_F(PgImportTest, CopyTwiceIsOneCopy) {
  PutAll(Blocks(1, 2));
  auto first = to_->Counts();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (StoreCounts{.accounts = 1, .keys = 1, .codes = 1, .signins = 1, .nodes = 2, .xattrs = 1,
                                 .blocks = 2, .blockBytes = 3000 + 3001}));
  // Again, with the file's blocks changed meanwhile: replaced, not added.
  PutAll(Blocks(2, 2));
  auto second = to_->Counts();
  ASSERT_TRUE(second);
  // Both versions have the same lengths, so equal counts show that nothing was added; it takes the
  // digests below to show that the data is new.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(to_->BlockCount(kFile), 2u);
  auto digests = to_->ReadBackDigests(kFile);
  ASSERT_TRUE(digests);
  auto want = Blocks(2, 2);
  ASSERT_EQ(digests->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*digests)[i].first, i);
    EXPECT_EQ((*digests)[i].second, want[i].hash);
  }
  // The first copy's objects went with the blocks they held.
  auto objects = sql_->Run("SELECT COUNT(*) FROM block_objects");
  ASSERT_TRUE(objects);
  // The two blocks of one PutBlocks call share one object. A leftover from the first copy would
  // raise this count, and its data would double the byte sum below to 12002.
  EXPECT_EQ(objects->Int(0, 0), 1);
  auto data = sql_->Run("SELECT COALESCE(SUM(length(data)), 0)::bigint FROM object_data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Int(0, 0), 3000 + 3001);
}

TEST_F(PgImportTest, ReadBackShowsWhatIsStoredNotWhatWasRecorded) {
  auto blocks = Blocks(1, 2);
  // Only block 1 gets a digest that does not fit its data, so the recorded and the computed one
  // can be told apart.
  blocks[1].hash = HashOf("something else");
  PutAll(blocks);
  auto digests = to_->ReadBackDigests(kFile);
  ASSERT_TRUE(digests);
  ASSERT_EQ(digests->size(), 2u);
  EXPECT_EQ((*digests)[1].second, HashOf(blocks[1].data));
  // The recorded digest is the source's, as clients compare it.
  auto h = sql_->Run("SELECT hash FROM file_blocks WHERE inode=$1::bigint AND idx=1", kFile);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->View(0, 0), std::string_view(reinterpret_cast<const char*>(blocks[1].hash.data()), 32));
}

TEST_F(PgImportTest, IdsMadeAfterTheCopyComeAfterTheCopiedOnes) {
  PutAll(Blocks(1, 1));
  // The highest copied ids are 7, 41 and 12, so the inserts below, which name no id, get 8, 42 and
  // 13. Without this call the sequences would take no account of the copied accounts, nodes and
  // keys.
  ASSERT_TRUE(to_->Finish());
  auto acc = sql_->Run("INSERT INTO accounts(email, nickname, quota, created) VALUES('b', 'b', 0, 0) RETURNING id");
  ASSERT_TRUE(acc) << acc.error().message;
  EXPECT_GT(acc->Int(0, 0), 7);
  auto node = sql_->Run(
      "INSERT INTO nodes(acc_id, parent, name, mode, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, "
      "btime_s, btime_ns) VALUES(7, 40, 'g', 0, 0,0,0,0,0,0,0,0) RETURNING inode");
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_GT(node->Int(0, 0), static_cast<int64_t>(kFile));
  auto key = sql_->Run(
      "INSERT INTO signing_keys(acc_id, public_key, label, created) VALUES(7, 'k', 'l', 0) RETURNING id");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_GT(key->Int(0, 0), 12);
}

}  // namespace
}  // namespace vornsrv::postgres
