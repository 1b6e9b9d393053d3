// Namespace and metadata requests over TLS: result codes, POSIX semantics,
// and isolation between accounts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "tovellib/utils.h"
#include "vornsrv/codes.h"
#include "vornsrv/testing/backends.h"
#include "vornsrv/testing/requests.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;
// The local Make(Client&, ...) below sits beside the kit's Make<T>().
using vornsrv::testing::Make;

// In octal these are 0100644, a regular file with rw-r--r--, and 040755, a directory with
// rwxr-xr-x. The type sits in the top four bits, which the chmod checks below rely on.
constexpr uint32_t kFile = 0x81a4, kDir = 0x41ed;

// Names Pong as the response type whatever the request is, because only the result code is wanted
// here. A test that reads response fields calls Client::Call with the matching message instead.
int32_t Code(Client& c, const google::protobuf::Message& m) { return c.Call<proto::Pong>(m); }

// A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The test therefore goes on after a failed creation, and later checks on the returned
// inode may fail as a consequence.
uint64_t Make(Client& c, const std::string& path, uint32_t mode) {
  proto::NewNodeRes r;
  EXPECT_EQ(c.Call(*NewNode(path, mode), r), kOk) << path;
  return r.inode();
}

// Inode 0 makes the server look the node up by path; a row in ResultCodes pins that rule down.
proto::Stat Stat(Client& c, const std::string& path) {
  proto::GetStatRes r;
  EXPECT_EQ(c.Call(*GetStat(path, 0), r), kOk) << path;
  return r.stat();
}

// Gives each test one signed-in account with a small tree: /d holding the file f, an empty
// directory /e, and the file /f with one extended attribute. Tests depend on these details: /e
// must stay empty to be replaced by a rename or removed, and ResultCodes lists the root's exact
// contents, so a node added here changes what it expects.
class Namespace : public OnEveryBackend {
 protected:
  void Prepare() override {
    c = srv.SignedIn("ns@example.org");
    dir = Make(*c, "/d", kDir);
    file = Make(*c, "/d/f", kFile);
    Make(*c, "/e", kDir);
    top = Make(*c, "/f", kFile);
    // This attribute is a marker: once /f is replaced or removed and made again, finding user.a on
    // it would mean that the old node's attributes had survived.
    ASSERT_EQ(Code(*c, *Setxattr("/f", "user.a", "1", 0)), kOk);
  }
  // Declared before the client so that it is destroyed after it; members are destroyed in reverse
  // order.
  TestServer srv{Options()};
  std::unique_ptr<Client> c;
  // The inodes of /d, /d/f and /f, kept so that tests can address a node after its path has
  // changed or gone.
  uint64_t dir = 0, file = 0, top = 0;
};

// Runs one table of requests in order against the same tree, so a row that succeeds is visible to
// the rows after it. Some rows pin down which check wins: moving /e to /e/x/y answers kENOENT for
// the missing parent rather than the kEPERM of a direct move into itself, and renaming /d onto
// itself is kOk although /d is not empty.
TEST_P(Namespace, ResultCodes) {
  // The two sides of the length limit: 362 characters are accepted and 363 refused, for a new node
  // and, with the longer name, for a rename target too.
  std::string longName(363, 'A'), maxName(362, 'A');
  struct Case {
    const char* name;
    Msg req;
    int32_t code;
  } cases[] = {
      {"mknod existing", NewNode("/d/f", kFile), kEEXIST},
      {"mkdir existing", NewNode("/d", kDir), kEEXIST},
      {"mkdir root", NewNode("/", kDir), kEEXIST},
      {"mknod missing parent", NewNode("/x/y", kFile), kENOENT},
      {"mknod under a file", NewNode("/f/y", kFile), kENOTDIR},
      {"mknod relative path", NewNode("x", kFile), refusal::kBadRequest},
      {"mknod empty path", NewNode("", kFile), refusal::kBadRequest},
      {"mknod name too long", NewNode("/" + longName, kFile), kENAMETOOLONG},
      {"mknod longest name", NewNode("/" + maxName, kFile), kOk},
      {"mknod symlink", NewNode("/l", 0xa1ff), kOk},
      {"mknod fifo", NewNode("/p", 0x11a4), kEPERM},
      {"mknod socket", NewNode("/s", 0xc1a4), kEPERM},
      {"mknod character device", NewNode("/c", 0x21a4), kEPERM},
      {"rmdir non-empty", RemoveNode("/d", true), kENOTEMPTY},
      {"rmdir a file", RemoveNode("/f", true), kENOTDIR},
      {"unlink a directory", RemoveNode("/e", false), kEISDIR},
      {"unlink missing", RemoveNode("/missing", false), kENOENT},
      {"rmdir root", RemoveNode("/", true), kEPERM},
      {"opendir a file", OpenNode("/f", true), kENOTDIR},
      {"open a directory", OpenNode("/d", false), kEISDIR},
      {"open missing", OpenNode("/d/missing", false), kENOENT},
      {"open through a file", OpenNode("/f/x", false), kENOTDIR},
      {"readdir a file", Readdir(top), kENOTDIR},
      {"readdir inode 0", Readdir(0), kENOENT},
      {"readdir all-ones", Readdir(tovel::kNoInode), kENOENT},
      {"readdir unknown", Readdir(1'000'000), kENOENT},
      {"getstat missing path", GetStat("/missing", 0), kENOENT},
      {"getstat unknown inode", GetStat("/d", 1'000'000), kENOENT},
      {"getstat inode 0 goes by path", GetStat("/d", 0), kOk},
      {"getstat all-ones goes by path", GetStat("/d/f", tovel::kNoInode), kOk},
      {"rename missing", Rename("/missing", "/z"), kENOENT},
      {"rename into own subtree", Rename("/d", "/d/sub"), kEPERM},
      {"rename into deeper own subtree", Rename("/e", "/e/x/y"), kENOENT},
      {"rename dir onto file", Rename("/d", "/f"), kENOTDIR},
      {"rename file onto dir", Rename("/f", "/e"), kEISDIR},
      {"rename onto non-empty dir", Rename("/e", "/d"), kENOTEMPTY},
      {"rename to missing parent", Rename("/f", "/nope/x"), kENOENT},
      {"rename root", Rename("/", "/z"), kEPERM},
      {"rename onto itself", Rename("/d", "/d"), kOk},
      {"rename name too long", Rename("/f", "/" + longName), kENAMETOOLONG},
      {"xattr create-only existing", Setxattr("/f", "user.a", "2", 1), kEEXIST},
      {"xattr replace-only missing", Setxattr("/f", "user.b", "2", 2), kENOATTR},
      {"xattr on missing path", Setxattr("/missing", "user.a", "2", 0), kENOENT},
      {"xattr unknown flags", Setxattr("/f", "user.a", "2", 3), refusal::kBadRequest},
      {"xattr empty name", Setxattr("/f", "", "2", 0), refusal::kBadRequest},
      {"xattr value too large", Setxattr("/f", "user.big", std::string(65537, 'v'), 0), refusal::kOutOfRange},
      {"getxattr missing", PathName<proto::Getxattr>("/f", "user.b"), kENOATTR},
      {"getxattr missing path", PathName<proto::Getxattr>("/nope", "user.a"), kENOENT},
      {"removexattr missing", PathName<proto::Removexattr>("/f", "user.b"), kENOATTR},
      {"listxattr missing path", PathOnly<proto::Listxattr>("/nope"), kENOENT},
      {"chmod missing", PathOnly<proto::Chmod>("/nope"), kENOENT},
      {"utimens missing", PathOnly<proto::Utimens>("/nope"), kENOENT},
      {"chflags missing", PathOnly<proto::Chflags>("/nope"), kENOENT},
      {"setcrtime missing", PathOnly<proto::Setcrtime>("/nope"), kENOENT},
      {"setchgtime missing", PathOnly<proto::Setchgtime>("/nope"), kENOENT},
      {"release unknown", Inode(Make<proto::Release>(), 1'000'000), kENOENT},
      {"flush unknown", Inode(Make<proto::Flush>(), 1'000'000), refusal::kNoInode},
  };
  // EXPECT rather than ASSERT, so that one wrong code does not hide the remaining rows; the row's
  // name identifies the failure.
  for (auto& tc : cases) EXPECT_EQ(Code(*c, *tc.req), tc.code) << tc.name;
  // Nothing of the refused requests changed the tree (the link was made).
  proto::ReaddirRes root;
  // Readdir takes an inode, not a path, so the root's is looked up first.
  ASSERT_EQ(c->Call(*Readdir(Stat(*c, "/").inode()), root), kOk);
  std::vector<std::string> names;
  for (const auto& n : root.nodes()) names.push_back(n.name());
  // Besides the fixture's three entries, the list holds the two nodes made by successful rows, the
  // longest name and the link. The comparison is also one of order: the name made of capital A
  // sorts before the lower-case ones in byte order.
  EXPECT_EQ(names, (std::vector<std::string>{maxName, "d", "e", "f", "l"}));
}

// Reads the real response type because the header field is what is tested. Renaming /d onto itself
// serves as the success case since it leaves the tree as it was.
TEST_P(Namespace, EveryResponseCarriesItsHeader) {
  proto::RenameRes ok, bad;
  ASSERT_EQ(c->Call(*Rename("/d", "/d"), ok), kOk);
  EXPECT_TRUE(ok.has_h());
  ASSERT_EQ(c->Call(*Rename("/x", "/y"), bad), kENOENT);
  EXPECT_TRUE(bad.has_h());
}

TEST_P(Namespace, ReaddirListsEntriesWithAttributes) {
  proto::ReaddirRes r;
  ASSERT_EQ(c->Call(*Readdir(dir), r), kOk);
  // The response carries the listed directory's own attributes beside those of its entries.
  EXPECT_EQ(r.stat().inode(), dir);
  EXPECT_EQ(r.stat().mode(), kDir);
  ASSERT_EQ(r.nodes_size(), 1);
  EXPECT_EQ(r.nodes(0).name(), "f");
  EXPECT_EQ(r.nodes(0).stat().inode(), file);
  EXPECT_EQ(r.nodes(0).stat().mode(), kFile);
  EXPECT_EQ(r.nodes(0).stat().blocksize(), 4096u);
  proto::ReaddirRes empty;
  // An empty directory is a successful listing with no entries, not an error.
  ASSERT_EQ(c->Call(*Readdir(Stat(*c, "/e").inode()), empty), kOk);
  EXPECT_EQ(empty.nodes_size(), 0);
}

TEST_P(Namespace, RenameReplacesAndMoves) {
  // The new file has no attributes of its own, so the kENOATTR expected after the rename can only
  // come from dropping those of the replaced /f.
  uint64_t g = Make(*c, "/g", kFile);
  ASSERT_EQ(Code(*c, *Rename("/g", "/f")), kOk);  // replaces a file
  EXPECT_EQ(Stat(*c, "/f").inode(), g);
  EXPECT_EQ(Code(*c, *PathName<proto::Getxattr>("/f", "user.a")), kENOATTR);  // the old file's attributes went
  EXPECT_EQ(Code(*c, *GetStat("", top)), kENOENT);                           // and its inode
  ASSERT_EQ(Code(*c, *Rename("/d", "/e")), kOk);                               // replaces an empty directory
  // Only the directory moved, yet its child is found under the new path with the inode it had
  // before.
  EXPECT_EQ(Stat(*c, "/e/f").inode(), file);
  EXPECT_EQ(Code(*c, *GetStat("/d", 0)), kENOENT);
  ASSERT_EQ(Code(*c, *Rename("/e/f", "/top")), kOk);  // across directories
  EXPECT_EQ(Stat(*c, "/top").inode(), file);
  // By now this directory is called /e and its only file has moved out, so only the inode still
  // links it to the fixture's /d.
  EXPECT_EQ(Code(*c, *Readdir(dir)), kOk);  // the moved directory keeps its inode
}

TEST_P(Namespace, RemovedInodesAreNeverReused) {
  ASSERT_EQ(Code(*c, *RemoveNode("/f", false)), kOk);
  EXPECT_EQ(Code(*c, *GetStat("", top)), kENOENT);
  uint64_t again = Make(*c, "/f", kFile);
  // Greater, not merely different: new ids keep growing past removed ones, so a client still
  // holding the old inode gets kENOENT instead of somebody else's file.
  EXPECT_GT(again, top);
  EXPECT_EQ(Code(*c, *PathName<proto::Getxattr>("/f", "user.a")), kENOATTR);
  ASSERT_EQ(Code(*c, *RemoveNode("/e", true)), kOk);
  EXPECT_EQ(Code(*c, *OpenNode("/e", true)), kENOENT);
}

// Sets each attribute through its own request and then reads all of them back with one stat, so a
// change that overwrote another's field would show. The order of the requests matters for ctime,
// as the check on it explains.
TEST_P(Namespace, AttributesAndTimes) {
  auto chmod = Make<proto::Chmod>();
  chmod->set_path("/f");
  chmod->set_mode(0xffff);
  ASSERT_EQ(Code(*c, *chmod), kOk);
  EXPECT_EQ(Stat(*c, "/f").mode(), 0x8fffu);  // type kept, the low twelve bits set
  chmod->set_path("/d");
  // This mode has the type bits of a regular file, which must be ignored on a directory: 0x4000
  // stays from the node and 0x1c0 is taken from the request, giving 0x41c0.
  chmod->set_mode(0x81c0);
  ASSERT_EQ(Code(*c, *chmod), kOk);
  EXPECT_EQ(Stat(*c, "/d").mode(), 0x41c0u);

  // The two times differ in seconds and in nanoseconds so that swapping them would fail.
  // 999,999,999 is the largest nanosecond part accepted.
  auto ut = Make<proto::Utimens>();
  ut->set_path("/f");
  ut->mutable_atime()->set_seconds(1000);
  ut->mutable_atime()->set_nanos(1);
  ut->mutable_mtime()->set_seconds(2000);
  ut->mutable_mtime()->set_nanos(999'999'999);
  ASSERT_EQ(Code(*c, *ut), kOk);
  auto cr = Make<proto::Setcrtime>();
  cr->set_path("/f");
  cr->mutable_time()->set_seconds(500);
  cr->mutable_time()->set_nanos(7);
  ASSERT_EQ(Code(*c, *cr), kOk);
  auto cg = Make<proto::Setchgtime>();
  cg->set_path("/f");
  cg->mutable_time()->set_seconds(3000);
  cg->mutable_time()->set_nanos(42);
  ASSERT_EQ(Code(*c, *cg), kOk);
  // Sent last on purpose: a change of flags moves ctime, which overrides the 3000 seconds set just
  // before.
  auto fl = Make<proto::Chflags>();
  fl->set_path("/f");
  fl->set_flags(0x8002);
  ASSERT_EQ(Code(*c, *fl), kOk);
  proto::Stat s = Stat(*c, "/f");
  EXPECT_EQ(s.atime().seconds(), 1000);
  EXPECT_EQ(s.atime().nanos(), 1);
  EXPECT_EQ(s.mtime().seconds(), 2000);
  EXPECT_EQ(s.mtime().nanos(), 999'999'999);
  EXPECT_EQ(s.birthtime().seconds(), 500);
  EXPECT_EQ(s.birthtime().nanos(), 7);
  EXPECT_EQ(s.flags(), 0x8002u);
  EXPECT_NE(s.ctime().seconds(), 3000);  // chflags came after setchgtime and moved it
  // Only atime becomes invalid while mtime keeps its good value, so one bad time is enough to
  // refuse the whole request.
  ut->mutable_atime()->set_nanos(1'000'000'000);
  EXPECT_EQ(Code(*c, *ut), refusal::kBadRequest);
  // The values just outside the accepted range of 0 to 999,999,999, tried on both single-time
  // requests.
  for (int32_t nanos : {-1, 1'000'000'000}) {
    cr->mutable_time()->set_nanos(nanos);
    EXPECT_EQ(Code(*c, *cr), refusal::kBadRequest) << nanos;
    cg->mutable_time()->set_nanos(nanos);
    EXPECT_EQ(Code(*c, *cg), refusal::kBadRequest) << nanos;
  }
  EXPECT_EQ(Stat(*c, "/f").birthtime().nanos(), 7);  // the refused ones changed nothing
}

TEST_P(Namespace, ExtendedAttributes) {
  // Flag 1 creates only and flag 2, used below, replaces only; 0 allows both. An empty value
  // counts as a value, so the attribute exists and reads back as empty, while a missing one
  // answers kENOATTR.
  ASSERT_EQ(Code(*c, *Setxattr("/f", "user.empty", "", 1)), kOk);
  proto::GetxattrRes v;
  ASSERT_EQ(c->Call(*PathName<proto::Getxattr>("/f", "user.empty"), v), kOk);
  EXPECT_EQ(v.value(), "");
  // The explicit length keeps the zero byte and the y after it; built from the literal alone, the
  // string would end at x. The check shows that values are binary and not cut at a zero byte.
  ASSERT_EQ(Code(*c, *Setxattr("/f", "user.a", std::string("x\0y", 3), 2)), kOk);
  ASSERT_EQ(c->Call(*PathName<proto::Getxattr>("/f", "user.a"), v), kOk);
  EXPECT_EQ(v.value(), std::string("x\0y", 3));
  proto::ListxattrRes l;
  ASSERT_EQ(c->Call(*PathOnly<proto::Listxattr>("/f"), l), kOk);
  EXPECT_EQ(std::vector<std::string>(l.names().begin(), l.names().end()),
            (std::vector<std::string>{"user.a", "user.empty"}));
  ASSERT_EQ(Code(*c, *PathName<proto::Removexattr>("/f", "user.empty")), kOk);
  // Tells removal apart from an empty value, which would still answer kOk.
  EXPECT_EQ(Code(*c, *PathName<proto::Getxattr>("/f", "user.empty")), kENOATTR);
  ASSERT_EQ(Code(*c, *Setxattr("/d", "user.dir", "1", 0)), kOk);  // directories have them too
}

// NewNode answers what GetStat would; every stat counts the node's extended
// attributes, in plain and paged listings alike (their queries differ).
TEST_P(Namespace, NewNodeAnswersItsStatAndStatsCountExtendedAttributes) {
  proto::NewNodeRes made;
  ASSERT_EQ(c->Call(*NewNode("/d/g", kFile), made), kOk);
  ASSERT_TRUE(made.has_stat());
  EXPECT_EQ(made.stat().inode(), made.inode());
  // Comparing the serialized messages covers every field of the stat, including those this test
  // does not name. It works only while nothing changes the node between the two requests.
  EXPECT_EQ(made.stat().SerializeAsString(), Stat(*c, "/d/g").SerializeAsString());
  proto::NewNodeRes refused;
  ASSERT_EQ(c->Call(*NewNode("/d/g", kFile), refused), kEEXIST);
  EXPECT_FALSE(refused.has_stat());

  for (const char* name : {"user.x", "user.y"}) ASSERT_EQ(Code(*c, *Setxattr("/d/g", name, "v", 0)), kOk);
  ASSERT_EQ(Code(*c, *Setxattr("/d/g", "user.y", "again", 0)), kOk);  // a replaced value is not counted twice
  // Gives the directory a count of its own, so that the listings below can show its attributes and
  // its entries' kept apart.
  ASSERT_EQ(Code(*c, *Setxattr("/d", "user.dir", "1", 0)), kOk);
  EXPECT_EQ(Stat(*c, "/d/g").xattrs(), 2u);
  ASSERT_EQ(Code(*c, *PathName<proto::Removexattr>("/d/g", "user.x")), kOk);
  // Looks the node up by inode, since Stat above went by path, and expects the count to have
  // dropped from 2 to 1 after the removal.
  proto::GetStatRes byInode;
  ASSERT_EQ(c->Call(*GetStat("", made.inode()), byInode), kOk);
  EXPECT_EQ(byInode.stat().xattrs(), 1u);

  // The same expectations run against both kinds of listing; the trace names the one that failed.
  for (bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "paged" : "whole");
    auto req = Make<proto::Readdir>();
    req->set_inode(dir);
    req->set_paged(paged);
    proto::ReaddirRes r;
    ASSERT_EQ(c->Call(*req, r), kOk);
    EXPECT_EQ(r.stat().xattrs(), 1u);  // the listed directory's own
    // Keyed by name so that the check does not depend on the order of entries. The file f must
    // appear with 0, not be left out for having no attributes.
    std::map<std::string, uint32_t> counts;
    for (const auto& n : r.nodes()) counts[n.name()] = n.stat().xattrs();
    EXPECT_EQ(counts, (std::map<std::string, uint32_t>{{"f", 0}, {"g", 1}}));
  }
}

// Sends an attribute change and answers its code and the stat it carried.
template <class Res>
std::pair<int32_t, std::optional<proto::Stat>> ChangeForStat(Client& c, const google::protobuf::Message& req) {
  Res r;
  int32_t code = c.Call(req, r);
  // Keeps an absent stat apart from one whose fields are all at their defaults, which a plain
  // proto::Stat could not express.
  return {code, r.has_stat() ? std::optional(r.stat()) : std::nullopt};
}

// Each attribute change answers the node's attributes as GetStat gives them
// afterwards; a refused one answers none.
TEST_P(Namespace, AttributeChangesAnswerTheNodesNewStat) {
  auto chmod = [](const std::string& path) {
    auto m = Make<proto::Chmod>();
    m->set_path(path);
    // On the regular file /d/f this gives 0x8180 in the check below: 0x8000 for the type plus
    // 0x180, which is octal 0600.
    m->set_mode(0600);
    return Msg(m);
  };
  auto utimens = [](const std::string& path) {
    auto m = Make<proto::Utimens>();
    m->set_path(path);
    m->mutable_atime()->set_seconds(1000);
    m->mutable_mtime()->set_seconds(2000);
    return Msg(m);
  };
  auto chflags = [](const std::string& path) {
    auto m = Make<proto::Chflags>();
    m->set_path(path);
    m->set_flags(0x8002);
    return Msg(m);
  };
  auto crtime = [](const std::string& path) {
    auto m = Make<proto::Setcrtime>();
    m->set_path(path);
    m->mutable_time()->set_seconds(500);
    return Msg(m);
  };
  auto chgtime = [](const std::string& path) {
    auto m = Make<proto::Setchgtime>();
    m->set_path(path);
    m->mutable_time()->set_seconds(3000);
    return Msg(m);
  };
  using Send = std::pair<int32_t, std::optional<proto::Stat>> (*)(Client&, const google::protobuf::Message&);
  struct Case {
    const char* name;
    std::function<Msg(const std::string&)> req;
    // Each request has its own response type, but all instances of ChangeForStat share this
    // signature, so a plain function pointer lets one table hold them.
    Send send;
    std::function<void(const proto::Stat&)> check;
  } cases[] = {
      {"chmod", chmod, &ChangeForStat<proto::ChmodRes>, [](const proto::Stat& s) { EXPECT_EQ(s.mode(), 0x8180u); }},
      {"utimens", utimens, &ChangeForStat<proto::UtimensRes>,
       [](const proto::Stat& s) { EXPECT_EQ(s.mtime().seconds(), 2000); }},
      {"chflags", chflags, &ChangeForStat<proto::ChflagsRes>, [](const proto::Stat& s) { EXPECT_EQ(s.flags(), 0x8002u); }},
      {"setcrtime", crtime, &ChangeForStat<proto::SetcrtimeRes>,
       [](const proto::Stat& s) { EXPECT_EQ(s.birthtime().seconds(), 500); }},
      {"setchgtime", chgtime, &ChangeForStat<proto::SetchgtimeRes>,
       [](const proto::Stat& s) { EXPECT_EQ(s.ctime().seconds(), 3000); }},
  };
  ASSERT_EQ(Code(*c, *Setxattr("/d/f", "user.a", "1", 0)), kOk);  // the answer counts them too
  // The rows change the same file one after another, so earlier changes are still in place for
  // later ones. Each row checks its own field at once, before another request can move it, and
  // then compares the whole stat with a fresh GetStat.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto [code, stat] = k.send(*c, *k.req("/d/f"));
    ASSERT_EQ(code, kOk);
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->inode(), file);
    EXPECT_EQ(stat->xattrs(), 1u);
    k.check(*stat);
    EXPECT_EQ(stat->SerializeAsString(), Stat(*c, "/d/f").SerializeAsString());
    // The same request on a missing path must give the error without a stat, so that a client
    // cannot take default fields for real attributes.
    auto [missing, none] = k.send(*c, *k.req("/d/missing"));
    EXPECT_EQ(missing, kENOENT);
    EXPECT_FALSE(none.has_value());
  }
}

TEST_P(Namespace, StatfsReportsQuotaAndUse) {
  // The second argument is the account's quota in bytes: 40960 / 4096 gives the 10 blocks expected
  // below. All 10 are free at first, so a new account's root costs nothing.
  auto q = srv.SignedIn("quota@example.org", 40960);
  proto::GetStatfsRes r;
  ASSERT_EQ(q->Call(proto::GetStatfs(), r), kOk);
  EXPECT_EQ(r.statfs().bsize(), 4096u);
  EXPECT_EQ(r.statfs().namemax(), 255u);
  EXPECT_EQ(r.statfs().numblks(), 10u);
  EXPECT_EQ(r.statfs().bfree(), 10u);
  uint64_t ino = Make(*q, "/f", kFile);
  proto::Write w;
  w.set_inode(ino);
  w.add_blocks()->set_data(std::string(4112, 'x'));
  w.add_blocks()->set_offset(1);
  w.mutable_blocks(1)->set_data(std::string(4112, 'y'));
  ASSERT_EQ(q->Call<proto::WriteRes>(w), kOk);
  ASSERT_EQ(q->Call(proto::GetStatfs(), r), kOk);
  // Data is charged by the 4112 bytes sent per block, not by 4096. Of 40960 bytes, 8224 go to the
  // two blocks and leave 32736 before the node's own charge, so at most 7 whole blocks remain
  // free; the division rounds down.
  EXPECT_EQ(r.statfs().bfree(), (40960u - kNodeCharge - 2 * 4112) / 4096);
  EXPECT_EQ(r.statfs().bavail(), r.statfs().bfree());
  ASSERT_EQ(c->Call(proto::GetStatfs(), r), kOk);  // no quota: the disk's space
  EXPECT_GT(r.statfs().numblks(), 0u);
}

class Isolation : public OnEveryBackend {};

// One account tries to reach another's nodes by path and by inode number. The answers must match
// those for nodes that do not exist, and afterwards the owner's file must still be intact.
TEST_P(Isolation, AnotherAccountsNodesAreInvisible) {
  TestServer srv{Options()};
  auto a = srv.SignedIn("a@example.org");
  auto b = srv.SignedIn("b@example.org");
  uint64_t secretDir = Make(*a, "/s", kDir);
  uint64_t secret = Make(*a, "/s/f", kFile);
  ASSERT_EQ(Code(*a, *Setxattr("/s/f", "user.k", "v", 0)), kOk);
  proto::Write w;
  w.set_inode(secret);
  w.add_blocks()->set_data(std::string(100, 's'));
  ASSERT_EQ(a->Call<proto::WriteRes>(w), kOk);

  auto read = Make<proto::Read>();
  read->set_inode(secret);
  read->set_count(1);
  auto cread = Make<proto::CachedRead>();
  cread->set_inode(secret);
  cread->set_count(1);
  auto trunc = Make<proto::Truncate>();
  trunc->set_inode(secret);
  // The second account sends the very write that succeeded for the owner, so only the account can
  // be the reason for its refusal.
  auto write = std::make_shared<proto::Write>(w);
  // Data-changing requests by inode are refused: the data has nowhere to go.
  struct Case {
    const char* name;
    Msg req;
    // The default is the code for a missing node, not one for denied access, so the answer does
    // not reveal that the inode exists.
    int32_t code = kENOENT;
  } cases[] = {
      {"getstat by path", GetStat("/s/f", 0)},
      {"getstat by inode", GetStat("/", secret)},
      {"readdir by inode", Readdir(secretDir)},
      {"open by path", OpenNode("/s/f", false)},
      {"read", read},
      {"cached read", cread},
      {"write", write, refusal::kNoInode},
      {"truncate", trunc, refusal::kNoInode},
      {"flush", Inode(Make<proto::Flush>(), secret), refusal::kNoInode},
      {"release", Inode(Make<proto::Release>(), secret)},
      {"getxattr", PathName<proto::Getxattr>("/s/f", "user.k")},
      {"remove", RemoveNode("/s/f", false)},
      {"rename", Rename("/s", "/t")},
  };
  for (auto& tc : cases) EXPECT_EQ(Code(*b, *tc.req), tc.code) << tc.name;
  // b's own tree is separate: the same path is free there.
  uint64_t mine = Make(*b, "/s", kDir);
  // Inode numbers differ between accounts even for equal paths.
  EXPECT_NE(mine, secretDir);
  proto::ReadRes rr;
  ASSERT_EQ(a->Call(*read, rr), kOk);
  ASSERT_EQ(rr.blocks_size(), 1);
  EXPECT_EQ(rr.blocks(0).data(), std::string(100, 's'));
  // The size is 16 bytes less than the 100 bytes sent in the block. This agrees with the 4112-byte
  // blocks of the quota test, which are 16 bytes more than the block size of 4096.
  EXPECT_EQ(Stat(*a, "/s/f").size(), 84u);
}

TEST_P(Isolation, TwoConnectionsOfOneAccountShareTheTree) {
  TestServer srv{Options()};
  Identity id = srv.Enrol("m@example.org");
  auto one = srv.Connect();
  auto two = srv.Connect();
  ASSERT_EQ(one->Signin(id, Now()), kOk);
  ASSERT_EQ(two->Signin(id, Now() + 1), kOk);
  // The node is made after both connections have signed in, so the second one must see a change
  // made during its session.
  uint64_t ino = Make(*one, "/shared", kFile);
  EXPECT_EQ(Stat(*two, "/shared").inode(), ino);
}

// A TEST_P suite runs only when instantiated, so a new fixture needs a line of its own here.
VORN_ON_EVERY_BACKEND(Namespace);
VORN_ON_EVERY_BACKEND(Isolation);

}  // namespace
}  // namespace vornsrv
