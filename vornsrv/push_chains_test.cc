// Pushes of one file that the client sent before it saw the answer to the
// previous one: refused with that one's code when it was refused, applied
// when it was; an unmarked push starts afresh, and other files are not
// affected.
#include "vornsrv/push_chains.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "vornsrv/handlers.h"
#include "vornsrv/sqlite/store.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

constexpr size_t kSealed = 4112;  // a sealed block of format 1

TEST(PushChains, AMarkedPushFollowsTheFilesLastWrite) {
  testing::TempDir dir;
  auto opened = OpenSqliteStore(std::make_shared<SqliteShared>(dir.path() + "/vornsrv.db"));
  ASSERT_TRUE(opened) << opened.error().msg;
  Store& store = **opened;
  const Time t{1, 0};
  // Room for two nodes and three blocks.
  auto acc = store.AddAccount("chain@example.org", "chain", 2 * kNodeCharge + 3 * kSealed, Format::V1, 1);
  ASSERT_TRUE(acc);
  auto f = store.NewNode(*acc, "/f", 0x81a4, t), g = store.NewNode(*acc, "/g", 0x81a4, t);
  ASSERT_TRUE(f && g);
  PushChains pushes;
  const std::string dataDir = dir.path();
  HandlerContext c{store, *acc, t, dataDir, nullptr, &pushes};
  const std::string sealed(kSealed, 's');
  auto push = [&](uint64_t inode, std::initializer_list<uint64_t> blocks, bool marked) {
    proto::Write req;
    req.set_inode(inode);
    req.set_after_previous(marked);
    for (uint64_t i : blocks) {
      auto* b = req.add_blocks();
      b->set_offset(i);
      b->set_data(sealed);
    }
    proto::WriteRes res;
    return HandleWrite(c, req, res);
  };

  EXPECT_EQ(push(*f, {0}, false), kOk);
  EXPECT_EQ(push(*f, {1}, true), kOk) << "after an applied push";
  EXPECT_EQ(push(*f, {2, 3}, false), refusal::kQuota);
  EXPECT_EQ(push(*f, {2}, true), refusal::kQuota) << "fits, but follows a refused push";
  EXPECT_EQ(store.StatInode(*acc, *f)->numBlks, 2u);
  EXPECT_EQ(push(*g, {0}, true), kOk) << "another file's chain";
  EXPECT_EQ(push(*f, {2}, false), refusal::kQuota) << "the retry is judged on its own";
  ASSERT_TRUE(store.RemoveNode(*acc, "/g", false, t));
  EXPECT_EQ(push(*f, {2}, false), kOk);
  EXPECT_EQ(push(*f, {3}, true), refusal::kQuota) << "after an applied push, a refusal of its own";
  EXPECT_EQ(store.StatInode(*acc, *f)->numBlks, 3u);
}

}  // namespace
}  // namespace vornsrv
