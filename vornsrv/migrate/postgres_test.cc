// vornsrv migrate into PostgreSQL (VORN_TEST_POSTGRES; skipped without it;
// block data in RADOS when VORN_TEST_CEPH_CONF and VORN_TEST_RADOS_POOL are set):
// a copy cut short, finished, run once more, and a server on the target that
// serves the source's files byte for byte under the same inode numbers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vornsrv/codes.h"
#include "vornsrv/migrate/command.h"
#include "vornsrv/migrate/migrate.h"
#include "vornsrv/migrate/testing/source.h"
#include "vornsrv/postgres/import.h"
#include "vornsrv/postgres/testing/test_db.h"

namespace vornsrv::migrate {
namespace {

using namespace vornsrv::testing;

TEST(MigrateToPostgres, ResumedCopyServesTheSameFiles) {
  postgres::testing::TestDb db;
  if (!db.missing().empty()) GTEST_SKIP() << db.missing();
  TempDir tmp;
  std::string dir = tmp.path() + "/data";
  SourceContents source = FillSource(dir);
  auto before = DirectoryContents(dir);
  StoreSettings target;
  target.store = db.uri();
  // Block data in RADOS too when the tests have a Ceph cluster.
  const char* conf = std::getenv("VORN_TEST_CEPH_CONF");
  const char* pool = std::getenv("VORN_TEST_RADOS_POOL");
  if (conf && *conf && pool && *pool) {
    target.blocks = std::string("rados:") + pool + "/" + db.schema();
    target.cephConf = conf;
  }

  {  // cut short after one file
    auto from = SqliteExport::Open(dir);
    ASSERT_TRUE(from) << from.error().msg;
    auto to = OpenPostgresImport(target);
    ASSERT_TRUE(to) << to.error().msg;
    Options cut;
    cut.stopAfterFiles = 1;
    auto s = CopyAndVerify(**from, **to, cut);
    ASSERT_TRUE(s) << s.error().msg;
    EXPECT_FALSE(s->verified);
  }
  for (const char* run : {"resumed", "again"}) {
    std::vector<std::string> lines;
    auto r = RunCommand(dir, target, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(r) << run << ": " << r.error().msg;
    ASSERT_FALSE(lines.empty()) << run;
    EXPECT_TRUE(lines.back().starts_with("migrated: 2 accounts, ")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with("; verified")) << lines.back();
  }
  {  // the run after a whole copy copies nothing
    auto from = SqliteExport::Open(dir);
    auto to = OpenPostgresImport(target);
    ASSERT_TRUE(from && to);
    auto s = CopyAndVerify(**from, **to, {});
    ASSERT_TRUE(s) << s.error().msg;
    EXPECT_EQ(s->filesCopied, 0u);
    EXPECT_TRUE(s->verified);
  }
  EXPECT_EQ(DirectoryContents(dir), before) << "the source's files are as they were";

  ServerOptions opts;
  opts.store = target;
  TestServer srv(opts);
  auto c = srv.Connect();
  ASSERT_EQ(c->Signin(source.id, Now()), kOk) << "the key enrolled on the source signs in";
  for (const auto& [path, inode] : source.inodes) {
    proto::GetStat g;
    g.set_path(path);
    proto::GetStatRes st;
    ASSERT_EQ(c->Call(g, st), kOk) << path;
    EXPECT_EQ(st.stat().inode(), inode) << path;
  }
  for (const auto& [path, want] : source.files) {
    if (want.accId != source.accId) continue;
    SCOPED_TRACE(path);
    proto::Read rq;
    rq.set_inode(want.inode);
    rq.set_offset(0);
    rq.set_count(1000);
    proto::ReadRes r;
    ASSERT_EQ(c->Call(rq, r), kOk);
    std::map<uint64_t, std::string> got;
    for (const auto& b : r.blocks()) got[b.offset()] = b.data();
    EXPECT_EQ(got, want.blocks);
    proto::GetStat g;
    g.set_inode(want.inode);
    proto::GetStatRes st;
    ASSERT_EQ(c->Call(g, st), kOk);
    EXPECT_EQ(st.stat().size(), want.size);
  }
  proto::Getxattr x;
  x.set_path("/docs/moved");
  x.set_name("user.tag");
  proto::GetxattrRes v;
  ASSERT_EQ(c->Call(x, v), kOk);
  EXPECT_EQ(v.value(), "quarterly");
  // New nodes get ids past the copied ones.
  proto::NewNode n;
  n.set_path("/after");
  n.set_mode(0x81a4);
  proto::NewNodeRes made;
  ASSERT_EQ(c->Call(n, made), kOk);
  for (const auto& [path, inode] : source.inodes) EXPECT_GT(made.inode(), inode);
}

}  // namespace
}  // namespace vornsrv::migrate
