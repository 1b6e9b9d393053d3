// Namespace and metadata operations of FileSys against a recording fake remote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <time.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tovellib/trace.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/testing/fake_remote.h"
#include "vorncli/filesys/filesys.h"
#include "vorncli/filesys/platform.h"

namespace vorncli::filesys {
namespace {

using Call = FakeRemote::Call;
using tovelcli::Instant;

// Modes are full st_mode values, written in hex or octal: 0x81A4 is 0100644, a regular file, and
// 0x41ED is 040755, a directory. The type bits matter because Getattr consults the open-file table
// only for nodes that are not directories. Times stay unset here; a test that needs them sets them
// on the result.
proto::Stat makeProtoStat(uint64_t inode, uint32_t mode, uint64_t size = 0, uint64_t numBlks = 0) {
  proto::Stat s;
  s.set_inode(inode);
  s.set_mode(mode);
  s.set_size(size);
  s.set_numblks(numBlks);
  return s;
}

class NamespaceTest : public ::testing::Test {
 protected:
  // Must stay declared before fs: members are built in this order and destroyed in reverse, so the
  // remote exists for as long as the FileSys built on it.
  FakeRemote remote;
  FileSys fs{remote};
};

// ---- Getattr ----

TEST_F(NamespaceTest, GetattrSendsPathAndHandle) {
  remote.onGetStat = [](const std::string&, uint64_t) {
    return tovelcli::StatReply{0, makeProtoStat(7, 0x81A4, 12, 1)};
  };
  Attr st;
  EXPECT_EQ(fs.Getattr("/a", &st, tovel::kNoInode), 0);
  EXPECT_EQ(fs.Getattr("/a", &st, 7), 0);
  // The fake records arguments as text. kNoInode is all 64 bits set, hence the long decimal; the
  // second call shows that a real handle is passed on unchanged.
  EXPECT_EQ(remote.Calls(), (std::vector<Call>{{"GetStat", {"/a", "18446744073709551615"}},
                                               {"GetStat", {"/a", "7"}}}));
  EXPECT_EQ(st.size, 12);
}

TEST_F(NamespaceTest, GetattrOfAnOpenFileShowsTheRecordsSizeAndBlocks) {
  remote.onGetStat = [](const std::string&, uint64_t) {
    return tovelcli::StatReply{0, makeProtoStat(7, 0x81A4, 100, 1)};
  };
  // Puts a record for inode 7 into the open-file table without any OpenNode request. Getattr finds
  // it by the inode in the stat reply, so the lookup works although the call below passes no
  // handle.
  FilePtr f = fs.openFile(7);
  // 12289 bytes, one more than three 4096-byte blocks hold, which is why the record counts 4
  // blocks while the server still says 100 bytes and 1 block.
  f->size = 3 * 4096 + 1;  // extended by a write still in the buffer
  f->numBlks = 4;
  Attr st;
  ASSERT_EQ(fs.Getattr("/a", &st, tovel::kNoInode), 0);
  EXPECT_EQ(st.size, 3 * 4096 + 1);
  EXPECT_EQ(st.blocks, 4);
}

TEST_F(NamespaceTest, GetattrOfADirectoryIgnoresTheTable) {
  remote.onGetStat = [](const std::string&, uint64_t) {
    return tovelcli::StatReply{0, makeProtoStat(7, 0x41ED, 4096, 1)};
  };
  // The record has the same inode as the directory, so only Getattr's type check keeps its 99
  // bytes and 9 blocks out of the answer.
  FilePtr f = fs.openFile(7);
  f->size = 99;
  f->numBlks = 9;
  Attr st;
  ASSERT_EQ(fs.Getattr("/d", &st, tovel::kNoInode), 0);
  EXPECT_EQ(st.size, 4096);
  EXPECT_EQ(st.blocks, 1);
}

TEST_F(NamespaceTest, GetattrWithCodeAndAttributesFillsAndAnswersTheCode) {
  remote.onGetStat = [](const std::string&, uint64_t) {
    // An error code together with attributes. Getattr returns early only when the stat is absent,
    // so here it fills the caller's record and still answers the mapped code.
    return tovelcli::StatReply{-2, makeProtoStat(7, 0x81A4, 55, 1)};
  };
  Attr st;
  EXPECT_EQ(fs.Getattr("/a", &st, tovel::kNoInode), -ENOENT);
  EXPECT_EQ(st.size, 55);
  EXPECT_EQ(st.inode, 7u);
}

TEST_F(NamespaceTest, GetattrWithoutAttributesLeavesTheRecordAlone) {
  Attr st;
  // Recognisable filler values, so that the comparison with the copy shows any write to the
  // caller's record on a failing path.
  st.inode = 0x5A5A;
  st.size = 0x5A5A;
  const Attr before = st;

  remote.onGetStat = [](const std::string&, uint64_t) { return tovelcli::StatReply{-2, std::nullopt}; };
  EXPECT_EQ(fs.Getattr("/none", &st, tovel::kNoInode), -ENOENT);
  EXPECT_EQ(st, before);

  // A request that fails outright has no reply code to map and becomes EIO, unlike the -2 above,
  // which the server answered.
  remote.failing = {"GetStat"};
  EXPECT_EQ(fs.Getattr("/none", &st, tovel::kNoInode), -EIO);
  EXPECT_EQ(st, before);
}

// ---- Statfs ----

TEST_F(NamespaceTest, StatfsFillsEveryField) {
  remote.onGetStatfs = [] {
    // Every field gets a different value, so two fields swapped in the copy would show.
    proto::Statfs s;
    s.set_bsize(4096);
    s.set_frsize(512);
    s.set_numblks(1000);
    s.set_bfree(600);
    s.set_bavail(500);
    s.set_files(77);
    s.set_ffree(66);
    s.set_favail(55);
    s.set_namemax(255);
    return Result<std::optional<proto::Statfs>>(s);
  };
  struct statvfs st;
  // Starts from all bits set: f_fsid and f_flag have no counterpart in the reply and read 0 below
  // only because Statfs clears the whole structure before filling it.
  std::memset(&st, 0xFF, sizeof(st));
  ASSERT_EQ(fs.Statfs("/x", &st), 0);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_EQ(st.f_frsize, 512u);
  EXPECT_EQ(st.f_blocks, 1000u);
  EXPECT_EQ(st.f_bfree, 600u);
  EXPECT_EQ(st.f_bavail, 500u);
  EXPECT_EQ(st.f_files, 77u);
  EXPECT_EQ(st.f_ffree, 66u);
  EXPECT_EQ(st.f_favail, 55u);
  EXPECT_EQ(st.f_namemax, 255u);
  EXPECT_EQ(st.f_fsid, 0u);
  EXPECT_EQ(st.f_flag, 0u);
  EXPECT_EQ(remote.Calls(), (std::vector<Call>{{"GetStatfs", {}}}));
}

TEST_F(NamespaceTest, StatfsFailureOrNoStatisticsIsEioAndLeavesTheRecord) {
  struct statvfs st;
  std::memset(&st, 0x11, sizeof(st));
  struct statvfs before = st;
  // Both failures return before Statfs clears the structure, so its earlier bytes must survive;
  // the memcmp at the end checks that for the two calls together.
  EXPECT_EQ(fs.Statfs("/", &st), -EIO);  // the fake answers without statistics
  remote.failing = {"*"};
  EXPECT_EQ(fs.Statfs("/", &st), -EIO);
  EXPECT_EQ(std::memcmp(&st, &before, sizeof(st)), 0);
}

// ---- operations that are one request with a mapped answer ----

struct MappedCase {
  // One operation with the request it must send. The same op runs several times against one fake:
  // first with the default answer, then with codes set through answer, and last with the
  // connection failing.
  std::string name;
  std::function<int(FileSys&)> op;
  // Method name and arguments as the fake writes them: modes in octal with a leading 0, flags in
  // decimal (0x8000 becomes 32768).
  Call sent;
  std::function<void(FakeRemote&, int32_t)> answer;  // makes the fake reply with a code
};

TEST_F(NamespaceTest, SingleRequestOperationsSendTheirArgumentsAndMapTheReply) {
  // Mknod is called with device number 99, yet the expected request holds just path and mode: the
  // device number is not sent.
  const std::vector<MappedCase> cases = {
      {"Mknod", [](FileSys& f) { return f.Mknod("/n", 0x81A4, 99); }, {"NewNode", {"/n", "0100644"}},
       [](FakeRemote& r, int32_t c) { r.onNewNode = [c](auto&, auto) { return Result<tovelcli::StatReply>(tovelcli::StatReply{c, {}}); }; }},
      {"Unlink", [](FileSys& f) { return f.Unlink("/n"); }, {"RemoveNode", {"/n", "false"}},
       [](FakeRemote& r, int32_t c) { r.onRemoveNode = [c](auto&, auto) { return Result<int32_t>(c); }; }},
      {"Rmdir", [](FileSys& f) { return f.Rmdir("/d"); }, {"RemoveNode", {"/d", "true"}},
       [](FakeRemote& r, int32_t c) { r.onRemoveNode = [c](auto&, auto) { return Result<int32_t>(c); }; }},
      {"Rename", [](FileSys& f) { return f.Rename("/a", "/b"); }, {"Rename", {"/a", "/b"}},
       [](FakeRemote& r, int32_t c) { r.onRename = [c](auto&, auto&) { return Result<int32_t>(c); }; }},
      {"Chmod", [](FileSys& f) { return f.Chmod("/a", 0x81FF); }, {"Chmod", {"/a", "0100777"}},
       [](FakeRemote& r, int32_t c) { r.onChmod = [c](auto&, auto) { return Result<tovelcli::StatReply>(tovelcli::StatReply{c, {}}); }; }},
      {"Removexattr", [](FileSys& f) { return f.Removexattr("/a", "user.k"); }, {"Removexattr", {"/a", "user.k"}},
       [](FakeRemote& r, int32_t c) { r.onRemovexattr = [c](auto&, auto&) { return Result<int32_t>(c); }; }},
      {"Chflags", [](FileSys& f) { return f.Chflags("/a", 0x8000); }, {"Chflags", {"/a", "32768"}},
       [](FakeRemote& r, int32_t c) { r.onChflags = [c](auto&, auto) { return Result<tovelcli::StatReply>(tovelcli::StatReply{c, {}}); }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake and FileSys for each case, so the recorded list holds this operation's single
    // request and no answer is left over from the case before.
    FakeRemote r;
    FileSys f(r);
    EXPECT_EQ(c.op(f), 0);
    // Has to come before the further calls below, since each of them adds to the recorded list.
    EXPECT_EQ(r.Calls(), std::vector<Call>{c.sent});

    // Reply codes are the protocol's own numbers, not negated errno values: -4 means "exists" and
    // -8 means "no such attribute". Passing them through unmapped would give the host unrelated
    // errors.
    c.answer(r, -4);
    EXPECT_EQ(c.op(f), -EEXIST);
    c.answer(r, -8);
    EXPECT_EQ(c.op(f), -platform::kErrNoAttr);

    // The handler answering -8 is still installed, so EIO shows that a failed request wins over
    // any reply code.
    r.failing = {"*"};
    EXPECT_EQ(c.op(f), -EIO);
  }
}

TEST_F(NamespaceTest, MkdirKeepsPermissionBitsAndSetsTheDirectoryType) {
  // Mkdir computes (mode & 0xFFF) | 0x4000. For 0xFFFF that is 07777 with the directory type,
  // 047777; for 0x81ED the regular-file type is masked away and 040755 remains.
  const std::pair<uint32_t, std::string> table[] = {
      {0x81ED, "040755"},   // a regular-file type with 0755
      {0xFFFF, "047777"},   // every bit: type replaced, set-id and sticky kept
      {0x01ED, "040755"},   // no type at all (what the host sends)
      {0, "040000"},
  };
  for (const auto& [mode, sent] : table) {
    FakeRemote r;
    FileSys f(r);
    EXPECT_EQ(f.Mkdir("/d", mode), 0);
    EXPECT_EQ(r.Calls(), (std::vector<Call>{{"NewNode", {"/d", sent}}})) << std::hex << mode;
  }
}

TEST_F(NamespaceTest, ChownAccessReleasedirAnswerZeroWithoutRequest) {
  EXPECT_EQ(fs.Chown("/does/not/exist", 1, 2), 0);
  EXPECT_EQ(fs.Access("/does/not/exist", 7), 0);
  // Handle 12 was never given out; erasing an unknown handle does nothing and still answers 0.
  EXPECT_EQ(fs.Releasedir("/d", 12), 0);
  remote.failing = {"*"};  // even with the connection gone
  EXPECT_EQ(fs.Chown("/a", 0, 0), 0);
  EXPECT_EQ(fs.Access("/a", 0), 0);
  EXPECT_EQ(fs.Releasedir("/a", tovel::kNoInode), 0);
  EXPECT_EQ(remote.CallCount(), 0u);
}

// ---- creation ----

// A new file is opened with the attributes its creation answered: one request.
// Without them (an older server) it is opened and asked like any other file.
TEST_F(NamespaceTest, CreateOpensTheNewFileWithTheAttributesItsAnswerCarried) {
  // answered is the stat in the NewNode reply, and calls is the full list of requests that Create
  // may then send.
  struct Case {
    std::optional<proto::Stat> answered;
    std::vector<Call> calls;
  };
  const std::string inode = "9";
  const Case cases[] = {
      {makeProtoStat(9, 0100640), {{"NewNode", {"/n", "0100640"}}}},
      {std::nullopt,
       {{"NewNode", {"/n", "0100640"}}, {"OpenNode", {"/n", "false"}}, {"GetStat", {"/n", inode}}}},
  };
  for (const Case& c : cases) {
    FakeRemote r;
    FileSys f(r);
    r.onNewNode = [&](auto&, auto) { return Result<tovelcli::StatReply>(tovelcli::StatReply{0, c.answered}); };
    // Set in both cases. In the first, a needless OpenNode or GetStat would succeed, and the
    // comparison of the recorded calls is what would reveal it.
    r.onOpenNode = [](const std::string&, bool) { return tovelcli::OpenReply{0, 9}; };
    r.onGetStat = [](const std::string&, uint64_t) { return tovelcli::StatReply{0, makeProtoStat(9, 0100640)}; };
    // The type is always a regular file, whatever bits the host passed.
    EXPECT_EQ(f.Create("/n", 0640 | S_IFIFO, O_WRONLY), (std::pair<int, uint64_t>{0, 9}));
    EXPECT_EQ(r.Calls(), c.calls);
    // Either way of opening must count exactly one opening of inode 9.
    EXPECT_EQ(f.getFile(9).first->opencnt, 1);
  }
}

TEST_F(NamespaceTest, CreateThatFailsLeavesNoOpening) {
  remote.onNewNode = [](auto&, auto) { return Result<tovelcli::StatReply>(tovelcli::StatReply{-4, {}}); };
  EXPECT_EQ(fs.Create("/n", 0644, O_WRONLY).first, -EEXIST);
  // Now creation succeeds without attributes, so Create goes on to OpenNode, which succeeds, and
  // GetStat, which fails. The half-made opening must not stay behind: the table may hold no record
  // for inode 9 afterwards.
  remote.onNewNode = [](auto&, auto) { return Result<tovelcli::StatReply>(tovelcli::StatReply{0, {}}); };
  remote.onOpenNode = [](const std::string&, bool) { return tovelcli::OpenReply{0, 9}; };
  remote.failing = {"GetStat"};
  EXPECT_EQ(fs.Create("/n", 0644, O_WRONLY).first, -EIO);
  EXPECT_FALSE(fs.getFile(9).second);
}

// ---- directories ----

TEST_F(NamespaceTest, OpendirAnswersAHandleOfItsOwn) {
  // Both openings get inode 42 from the server, but each handle comes from FileSys's own counter.
  // Two readers of one directory therefore keep separate listings.
  remote.onOpenNode = [](const std::string&, bool) { return tovelcli::OpenReply{0, 42}; };
  auto [status, first] = fs.Opendir("/d");
  EXPECT_EQ(status, 0);
  auto second = fs.Opendir("/d").second;
  EXPECT_NE(first, second);
  EXPECT_NE(first, tovel::kNoInode);
  EXPECT_EQ(remote.Calls(), (std::vector<Call>{{"OpenNode", {"/d", "true"}}, {"OpenNode", {"/d", "true"}}}));

  remote.onOpenNode = [](const std::string&, bool) { return tovelcli::OpenReply{-5, 0}; };
  EXPECT_EQ(fs.Opendir("/f").first, -ENOTDIR);

  remote.failing = {"OpenNode"};
  EXPECT_EQ(fs.Opendir("/d").first, -EIO);
}

// One call of the filler. inode is 0 when the entry came without attributes; offset is the
// position at which a later read continues after this entry.
struct FilledEntry {
  std::string name;
  bool withStat;
  uint64_t inode;
  int64_t offset;
  bool operator==(const FilledEntry&) const = default;
};

class ReaddirTest : public NamespaceTest {
 protected:
  void SetUp() override {
    remote.onOpenNode = [](const std::string&, bool) { return tovelcli::OpenReply{0, 42}; };
    // The root has inode 1 and every other path inode 2, so the \"..\" of /top/d, whose parent is
    // /top, must show 2.
    remote.onGetStat = [](const std::string& path, uint64_t) {
      return tovelcli::StatReply{0, makeProtoStat(path == "/" ? 1 : 2, 0x41ED)};
    };
    handle = fs.Opendir("/top/d").second;
    // Drops the OpenNode request made by Opendir, so that tests see just what their reads send.
    remote.ClearCalls();
  }
  // A filler that accepts `room` entries and records all it is offered.
  DirFiller filler(size_t room) {
    return [this, room](const std::string& name, const Attr* attr, int64_t off) {
      // Recorded before the decision, so a refused entry is in filled as well: with room for 3,
      // the fourth entry is recorded and then answered false.
      filled.push_back({name, attr != nullptr, attr ? attr->inode : 0, off});
      return ++taken <= room;
    };
  }
  int read(int64_t offset, size_t room) {
    // The filler counts in this member, so it starts anew for each read. filled is not cleared
    // here; a test that compares a single read clears it first.
    taken = 0;
    return fs.Readdir("/top/d", filler(room), offset, handle);
  }
  void serve(int32_t code, std::vector<std::string> names) {
    // Replaces what the server answers from now on. The names are copied into the handler, which
    // outlives this call, and they are sent even with an error code, so a test can check that they
    // are then ignored.
    remote.onReaddir = [code, names](const std::string&, uint64_t) {
      tovelcli::ReaddirReply r;
      r.code = code;
      // The directory's own attributes travel with the listing and fill \".\"; nothing is asked
      // separately for them.
      r.stat = makeProtoStat(42, 0x41ED);
      for (size_t i = 0; i < names.size(); ++i) {
        proto::Node n;
        n.set_name(names[i]);
        *n.mutable_stat() = makeProtoStat(100 + i, 0x81A4);
        r.nodes.push_back(n);
      }
      return r;
    };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : filled) out.push_back(e.name);
    return out;
  }
  size_t readdirCalls() const {
    size_t n = 0;
    for (const Call& c : remote.Calls()) n += c.method == "Readdir";
    return n;
  }
  uint64_t handle = 0;
  size_t taken = 0;
  std::vector<FilledEntry> filled;
};

TEST_F(ReaddirTest, EveryEntryCarriesItsAttributesAndThePositionAfterIt) {
  serve(0, {"a", "b"});
  EXPECT_EQ(read(0, 100), 0);
  EXPECT_EQ(filled, (std::vector<FilledEntry>{
                        {".", true, 42, 1}, {"..", true, 2, 2}, {"a", true, 100, 3}, {"b", true, 101, 4}}));
  // The listing comes first, then one lookup of the parent by path, without a handle, for the
  // attributes of \"..\".
  EXPECT_EQ(remote.Calls(), (std::vector<Call>{{"Readdir", {"/top/d", "42"}}, {"GetStat", {"/top", std::to_string(tovel::kNoInode)}}}));
}

TEST_F(ReaddirTest, DotDotWithoutAttributesWhenItsStatFails) {
  serve(0, {});
  // The lookup of the parent is optional: its failure leaves \"..\" without attributes and does
  // not fail the read.
  remote.failing = {"GetStat"};
  EXPECT_EQ(read(0, 100), 0);
  EXPECT_EQ(filled, (std::vector<FilledEntry>{{".", true, 42, 1}, {"..", false, 0, 2}}));
}

// A full buffer stops the fill; the next read resumes at the position of the
// last entry taken, from the same listing, and a read from 0 lists afresh.
TEST_F(ReaddirTest, ResumesFromTheListingOfTheLastReadFromTheStart) {
  serve(0, {"a", "b", "c", "d"});
  EXPECT_EQ(read(0, 3), 0);  // ".", "..", "a" taken; "b" refused
  ASSERT_EQ(filled.size(), 4u);
  // filled[2] is \"a\" at position 2, and its offset is 3. Positions 0 and 1 are \".\" and \"..\",
  // so position 3 is the second node, \"b\", the entry refused above.
  const int64_t next = filled[2].offset;
  serve(0, {"a", "x", "y"});  // the directory changes meanwhile
  filled.clear();
  EXPECT_EQ(read(next, 100), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c", "d"}));
  filled.clear();
  EXPECT_EQ(read(3, 100), 0);  // back to a position handed out before
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "c", "d"}));
  filled.clear();
  EXPECT_EQ(read(0, 100), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{".", "..", "a", "x", "y"}));
  // One listing for each read from 0; the two resumed reads were served from the one kept in the
  // handle, although the server's answer had changed.
  EXPECT_EQ(readdirCalls(), 2u);
}

TEST_F(ReaddirTest, APositionNeverHandedOutFillsNothing) {
  serve(0, {"a"});
  // One node gives three positions, 0 to 2, and 3 as the end. These offsets lie past that end or
  // are negative; Readdir treats a negative one as the end instead of converting it to unsigned.
  for (int64_t offset : {int64_t{4}, int64_t{1000}, int64_t{-1}, std::numeric_limits<int64_t>::max()}) {
    filled.clear();
    EXPECT_EQ(read(offset, 100), 0) << offset;
    EXPECT_TRUE(filled.empty()) << offset;
  }
  // A first read at a later position still lists, then starts there.
  EXPECT_EQ(readdirCalls(), 1u);
  filled.clear();
  // 3 is the offset given with the last entry, so this is the ordinary final read of a directory:
  // success with nothing filled.
  EXPECT_EQ(read(3, 100), 0);
  EXPECT_TRUE(filled.empty());
  filled.clear();
  EXPECT_EQ(read(2, 100), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"a"}));
}

TEST_F(ReaddirTest, FailureOrCodeFillsNothingAndAnUnknownHandleIsRefused) {
  // The reply carries a name along with the error code; Readdir must return before it stores or
  // fills anything.
  serve(-2, {"a"});
  EXPECT_EQ(read(0, 100), -ENOENT);
  remote.failing = {"Readdir"};
  EXPECT_EQ(read(0, 100), -EIO);
  EXPECT_TRUE(filled.empty());
  EXPECT_EQ(fs.Readdir("/top/d", filler(100), 0, handle + 1000), -EBADF);
  EXPECT_EQ(fs.Releasedir("/top/d", handle), 0);
  // The remote still fails Readdir here, so EBADF rather than EIO shows that the handle is checked
  // before any request is made.
  EXPECT_EQ(fs.Readdir("/top/d", filler(100), 0, handle), -EBADF);
}

// ---- extended attributes ----

// Security labels and access control lists are not offered: setting one is
// refused, asking for one not stored answers "not supported" (a stored one
// still reads back), and every other name keeps its ordinary answers.
TEST_F(NamespaceTest, LabelsAndAclsAreNotOffered) {
  // serverCode is what the fake answers to Getxattr; the two statuses are what the host must see
  // from reading and from setting the same name.
  struct Case {
    std::string name;
    int32_t serverCode;
    int getStatus;
    int setStatus;
  };
  const Case cases[] = {
      {"security.selinux", -8, -EOPNOTSUPP, -EOPNOTSUPP},
      {"system.posix_acl_access", -8, -EOPNOTSUPP, -EOPNOTSUPP},
      {"system.posix_acl_default", -8, -EOPNOTSUPP, -EOPNOTSUPP},
      {"system.posix_acl_access", 0, 0, -EOPNOTSUPP},
      {"security.capability", -8, -platform::kErrNoAttr, 0},
      {"user.k", -8, -platform::kErrNoAttr, 0},
  };
  for (const Case& c : cases) {
    FakeRemote r;
    FileSys f(r);
    r.onGetxattr = [&](auto&, auto&) { return Result<tovelcli::XattrReply>(tovelcli::XattrReply{c.serverCode, "v"}); };
    EXPECT_EQ(f.Getxattr("/a", c.name).first, c.getStatus) << c.name << " " << c.serverCode;
    EXPECT_EQ(f.Setxattr("/a", c.name, "v", 0), c.setStatus) << c.name;
    // Getxattr is sent in every case, because a stored value must still be found. Setxattr reaches
    // the server only for names that are offered, which makes the second request.
    EXPECT_EQ(r.CallCount(), c.setStatus == 0 ? 2u : 1u) << c.name;
  }
}

TEST_F(NamespaceTest, SetxattrTranslatesThePlatformFlags) {
  // The flags are compared as whole values, not tested bit by bit, so both flags together, or one
  // with an unknown bit, become 0: no condition on whether the attribute exists.
  const std::pair<int, std::string> table[] = {
      {XATTR_CREATE, "1"},
      {XATTR_REPLACE, "2"},
      {XATTR_CREATE | XATTR_REPLACE, "0"},
      {0, "0"},
      {XATTR_CREATE | 0x100, "0"},
  };
  for (const auto& [flags, sent] : table) {
    FakeRemote r;
    FileSys f(r);
    // The length is given because the value holds a NUL byte; built from the literal alone, the
    // string would end at \"v\".
    EXPECT_EQ(f.Setxattr("/a", "user.k", std::string("v\0w", 3), flags), 0);
    EXPECT_EQ(r.Calls(), (std::vector<Call>{{"Setxattr", {"/a", "user.k", std::string("v\0w", 3), sent}}}))
        << "flags " << flags;
  }
  remote.onSetxattr = [](auto&, auto&, auto&, int32_t) { return Result<int32_t>(-4); };
  EXPECT_EQ(fs.Setxattr("/a", "user.k", "v", XATTR_CREATE), -EEXIST);
}

TEST_F(NamespaceTest, GetxattrAnswersStatusAndValue) {
  remote.onGetxattr = [](const std::string&, const std::string& name) {
    if (name == "user.k") return tovelcli::XattrReply{0, "value"};
    return tovelcli::XattrReply{-8, ""};
  };
  EXPECT_EQ(fs.Getxattr("/a", "user.k"), (std::pair<int, std::string>{0, "value"}));
  EXPECT_EQ(fs.Getxattr("/a", "user.none").first, -platform::kErrNoAttr);
  remote.failing = {"Getxattr"};
  EXPECT_EQ(fs.Getxattr("/a", "user.k"), (std::pair<int, std::string>{-EIO, ""}));
}

// A name that is not valid UTF-8 cannot be encoded, and a refused request
// would end the connection: such names never reach the remote.
TEST_F(NamespaceTest, XattrNamesThatAreNotUtf8AreInvalidLocally) {
  // Four ways to be invalid: a byte that UTF-8 never uses, an overlong form of \"/\", an encoded
  // surrogate, and a three-byte sequence cut short after two bytes.
  for (const char* bad : {"user.\xff", "user.\xc0\xaf", "user.\xed\xa0\x80", "user.\xe2\x82"}) {
    EXPECT_EQ(fs.Setxattr("/a", bad, "v", 0), -EINVAL) << bad;
    EXPECT_EQ(fs.Getxattr("/a", bad).first, -EINVAL) << bad;
    EXPECT_EQ(fs.Removexattr("/a", bad), -EINVAL) << bad;
  }
  EXPECT_TRUE(remote.Calls().empty());
  EXPECT_EQ(fs.Setxattr("/a", "user.\xc3\xa9t\xc3\xa9", "v", 0), 0);  // "été"
  EXPECT_EQ(remote.Calls().size(), 1u);
}

TEST_F(NamespaceTest, ListxattrIsErangeWhenTheThirdNameDoesNotFit) {
  remote.onListxattr = [](const std::string&) { return tovelcli::ListxattrReply{0, {"user.a", "user.b", "user.c"}}; };
  std::vector<std::string> taken;
  NameFiller twoOnly = [&](const std::string& name) {
    // Refuses the third name, as a full buffer would. Listxattr stops there with ERANGE, and the
    // names already taken stay with the caller.
    if (taken.size() == 2) return false;
    taken.push_back(name);
    return true;
  };
  EXPECT_EQ(fs.Listxattr("/a", twoOnly), -ERANGE);
  EXPECT_EQ(taken, (std::vector<std::string>{"user.a", "user.b"}));

  taken.clear();
  NameFiller all = [&](const std::string& name) {
    taken.push_back(name);
    return true;
  };
  EXPECT_EQ(fs.Listxattr("/a", all), 0);
  EXPECT_EQ(taken.size(), 3u);
}

TEST_F(NamespaceTest, ListxattrFailureOrCodePassesNoName) {
  int offered = 0;
  // Counts the offer, then accepts it; the comma operator makes true the result.
  NameFiller count = [&](const std::string&) { return ++offered, true; };
  remote.onListxattr = [](const std::string&) { return tovelcli::ListxattrReply{-2, {"user.a"}}; };
  EXPECT_EQ(fs.Listxattr("/a", count), -ENOENT);
  remote.failing = {"Listxattr"};
  EXPECT_EQ(fs.Listxattr("/a", count), -EIO);
  EXPECT_EQ(offered, 0);
}

// ---- times ----

int64_t wallSeconds() {
  // An independent reading of the wall clock in whole seconds. Tests take one before and one after
  // a call and expect the time sent to lie between them.
  struct timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

class UtimensTest : public NamespaceTest {
 protected:
  UtimensTest() {
    // Keeps the instants themselves rather than the fake's text, so tests can compare seconds and
    // nanoseconds directly.
    remote.onUtimens = [this](const std::string&, Instant a, Instant m) {
      sent.push_back({a, m});
      return Result<tovelcli::StatReply>(tovelcli::StatReply{});
    };
  }
  std::vector<std::pair<Instant, Instant>> sent;
};

TEST_F(UtimensTest, NoTimesSendsOneCurrentInstantForBoth) {
  int64_t before = wallSeconds();
  EXPECT_EQ(fs.Utimens("/a", nullptr), 0);
  ASSERT_EQ(sent.size(), 1u);
  // Equal to the nanosecond, which two separate clock readings would hardly give.
  EXPECT_EQ(sent[0].first, sent[0].second);
  EXPECT_GE(sent[0].first.sec, before);
  EXPECT_LE(sent[0].first.sec, wallSeconds());
}

TEST_F(UtimensTest, NanosecondsOutOfRangeAreCarriedIntoSeconds) {
  struct Case {
    struct timespec given;
    Instant expected;
  };
  // Nanoseconds always end up in [0, 1e9), also for negative input: -1'500'000'000 ns is -2 s plus
  // 500'000'000 ns, because the seconds are rounded down, not towards zero.
  const Case table[] = {
      {{5, 1'500'000'000}, {6, 500'000'000}},
      {{5, 999'999'999}, {5, 999'999'999}},
      {{5, 0}, {5, 0}},
      {{5, -1}, {4, 999'999'999}},
      {{-2, 500'000'000}, {-2, 500'000'000}},
      {{0, -1'500'000'000}, {-2, 500'000'000}},
  };
  for (const auto& c : table) {
    sent.clear();
    // The modification time is the same ordinary value in each case, which shows that carrying in
    // one time leaves the other alone.
    struct timespec times[2] = {c.given, {10, 20}};
    EXPECT_EQ(fs.Utimens("/a", times), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, c.expected) << c.given.tv_sec << "s " << c.given.tv_nsec << "ns";
    EXPECT_EQ(sent[0].second, (Instant{10, 20}));
  }
  // With neither time omitted, the node's present times are not needed, so no lookup may be made.
  EXPECT_EQ(remote.Count("GetStat"), 0u);
}

TEST_F(UtimensTest, UtimeNowIsTheCurrentTimeNotAnEarlyDate) {
  int64_t before = wallSeconds();
  // The marker sits in tv_nsec. On Linux it is 1073741823, which, if carried like an ordinary
  // value, would become 1 s and 73741823 ns: a moment in 1970.
  struct timespec times[2] = {{0, UTIME_NOW}, {7, 8}};
  EXPECT_EQ(fs.Utimens("/a", times), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GE(sent[0].first.sec, before);
  EXPECT_EQ(sent[0].second, (Instant{7, 8}));

  sent.clear();
  struct timespec both[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  EXPECT_EQ(fs.Utimens("/a", both), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, sent[0].second);
  EXPECT_GE(sent[0].first.sec, before);
}

TEST_F(UtimensTest, UtimeOmitKeepsTheNodesPresentTime) {
  remote.onGetStat = [](const std::string&, uint64_t) {
    proto::Stat s = makeProtoStat(3, 0x81A4);
    // Access and modification time differ in both parts, so taking the wrong one for the omitted
    // time would show.
    s.mutable_atime()->set_seconds(1111);
    s.mutable_atime()->set_nanos(1);
    s.mutable_mtime()->set_seconds(2222);
    s.mutable_mtime()->set_nanos(2);
    return tovelcli::StatReply{0, s};
  };
  struct timespec keepAtime[2] = {{0, UTIME_OMIT}, {5, 1'500'000'000}};  // touch -m -d ...
  EXPECT_EQ(fs.Utimens("/a", keepAtime), 0);
  struct timespec keepMtime[2] = {{9, 9}, {0, UTIME_OMIT}};
  EXPECT_EQ(fs.Utimens("/a", keepMtime), 0);
  ASSERT_EQ(sent.size(), 2u);
  // The access time is the node's own, while the given {5, 1'500'000'000} is still carried to {6,
  // 500'000'000}: omitting one time does not change how the other is converted.
  EXPECT_EQ(sent[0], (std::pair<Instant, Instant>{{1111, 1}, {6, 500'000'000}}));
  EXPECT_EQ(sent[1], (std::pair<Instant, Instant>{{9, 9}, {2222, 2}}));
  EXPECT_EQ(remote.CallsOf("GetStat"), (std::vector<Call>{{"GetStat", {"/a", "18446744073709551615"}},
                                                          {"GetStat", {"/a", "18446744073709551615"}}}));
}

TEST_F(UtimensTest, BothOmittedChangesNothingAndSendsNothing) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  // Returns before the lookup as well, so not even a GetStat is recorded.
  EXPECT_EQ(fs.Utimens("/a", times), 0);
  EXPECT_EQ(remote.CallCount(), 0u);
}

TEST_F(UtimensTest, OmitOnAMissingNodeAnswersTheLookupAndSendsNoTimes) {
  remote.onGetStat = [](const std::string&, uint64_t) { return tovelcli::StatReply{-2, std::nullopt}; };
  // Half of the request could be met without the node's present times, but the failed lookup ends
  // the call, so no time is changed.
  struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  EXPECT_EQ(fs.Utimens("/gone", times), -ENOENT);
  remote.failing = {"GetStat"};
  EXPECT_EQ(fs.Utimens("/gone", times), -EIO);
  EXPECT_EQ(remote.Count("Utimens"), 0u);
}

TEST_F(UtimensTest, ReplyCodeAndFailureAreMapped) {
  // Replaces the recording handler installed by the fixture's constructor; sent stays empty in
  // this test.
  remote.onUtimens = [](auto&, auto, auto) { return Result<tovelcli::StatReply>(tovelcli::StatReply{-1, {}}); };
  struct timespec times[2] = {{1, 2}, {3, 4}};
  EXPECT_EQ(fs.Utimens("/a", times), -EPERM);
  remote.failing = {"Utimens"};
  EXPECT_EQ(fs.Utimens("/a", times), -EIO);
}

TEST_F(NamespaceTest, SetcrtimeAndSetchgtimeNormaliseTheirTime) {
  // The same carrying as in Utimens: 5 s and 1'500'000'000 ns become 6.500000000, and 5 s and -1
  // ns become 4.999999999.
  EXPECT_EQ(fs.Setcrtime("/a", {5, 1'500'000'000}), 0);
  EXPECT_EQ(fs.Setchgtime("/a", {5, -1}), 0);
  EXPECT_EQ(remote.Calls(), (std::vector<Call>{{"Setcrtime", {"/a", "6.500000000"}},
                                               {"Setchgtime", {"/a", "4.999999999"}}}));
  remote.failing = {"*"};
  EXPECT_EQ(fs.Setcrtime("/a", {1, 0}), -EIO);
}

// ---- tracing ----

class TraceTest : public NamespaceTest {
 protected:
  // The pattern is shared by the whole process, so it is cleared here too, in case a test left it
  // set; otherwise later tests would write trace lines.
  ~TraceTest() override { tovel::trace::SetPattern(""); }
  std::string traced(const std::string& pattern, const std::function<void()>& op) {
    tovel::trace::SetPattern(pattern);
    ::testing::internal::CaptureStderr();
    // The operation's span ends inside this call, so its line is written while stderr is still
    // being captured.
    op();
    std::string out = ::testing::internal::GetCapturedStderr();
    tovel::trace::SetPattern("");
    return out;
  }
};

TEST_F(TraceTest, GetattrLineShowsPathHandleStatusAndFetchedInode) {
  remote.onGetStat = [](const std::string&, uint64_t) { return tovelcli::StatReply{0, makeProtoStat(7, 0x81A4)}; };
  Attr st;
  std::string out = traced("*/filesys.(*FileSys).Getattr", [&] { fs.Getattr("/a", &st, tovel::kNoInode); });
  // The argument shows the handle as passed, all ones, while the result shows 7: Getattr's traced
  // inode starts as the handle and is replaced by the one fetched.
  EXPECT_NE(out.find("] vorncli/filesys.(*FileSys).Getattr(\"/a\", 0xffffffffffffffff) = (0, 0x7)"),
            std::string::npos)
      << out;
}

TEST_F(TraceTest, EachOperationUsesItsQualifiedName) {
  struct timespec times[2] = {{1, 2}, {3, 4}};
  Attr st;
  struct statvfs sv{};
  NameFiller names = [](const std::string&) { return true; };
  DirFiller entries = [](const std::string&, const Attr*, int64_t) { return true; };
  // Each entry is the text expected after the qualified name, and the call that produces it. All
  // run in order on one FileSys, so Opendir answers handle 1, the first given out. Readdir uses
  // the unknown handle 9 and answers -9 (EBADF); Statfs answers -5 (EIO) since the fake has no
  // statistics. Listxattr's text stops at 0x because the filler's address varies.
  const std::pair<std::string, std::function<void(FileSys&)>> ops[] = {
      {"Unlink(\"/a\") = 0", [](FileSys& f) { f.Unlink("/a"); }},
      {"Rmdir(\"/a\") = 0", [](FileSys& f) { f.Rmdir("/a"); }},
      {"Mknod(\"/a\", 0x81a4, 0x0) = 0", [](FileSys& f) { f.Mknod("/a", 0x81A4, 0); }},
      {"Mkdir(\"/a\", 0x1ed) = 0", [](FileSys& f) { f.Mkdir("/a", 0x1ED); }},
      {"Chmod(\"/a\", 0x1ed) = 0", [](FileSys& f) { f.Chmod("/a", 0x1ED); }},
      {"Chown(\"/a\", 0x1, 0x2) = 0", [](FileSys& f) { f.Chown("/a", 1, 2); }},
      {"Access(\"/a\", 0x4) = 0", [](FileSys& f) { f.Access("/a", 4); }},
      {"Rename(\"/a\", \"/b\") = 0", [](FileSys& f) { f.Rename("/a", "/b"); }},
      {"Opendir(\"/a\") = (0, 0x1)", [](FileSys& f) { f.Opendir("/a"); }},
      {"Readdir(\"/a\", 0, 0x9) = -9", [&](FileSys& f) { f.Readdir("/a", entries, 0, 9); }},
      {"Releasedir(\"/a\", 0x9) = 0", [](FileSys& f) { f.Releasedir("/a", 9); }},
      {"Setxattr(\"/a\", \"user.k\", \"v\", 1) = 0", [](FileSys& f) { f.Setxattr("/a", "user.k", "v", 1); }},
      {"Getxattr(\"/a\", \"user.k\") = (0, \"\")", [](FileSys& f) { f.Getxattr("/a", "user.k"); }},
      {"Removexattr(\"/a\", \"user.k\") = 0", [](FileSys& f) { f.Removexattr("/a", "user.k"); }},
      {"Listxattr(\"/a\", 0x", [&](FileSys& f) { f.Listxattr("/a", names); }},
      {"Chflags(\"/a\", 0x2) = 0", [](FileSys& f) { f.Chflags("/a", 2); }},
      {"Utimens(\"/a\", [\"1.000000002\" \"3.000000004\"]) = 0", [&](FileSys& f) { f.Utimens("/a", times); }},
      {"Setcrtime(\"/a\", \"1.000000002\") = 0", [](FileSys& f) { f.Setcrtime("/a", {1, 2}); }},
      {"Setchgtime(\"/a\", \"1.000000002\") = 0", [](FileSys& f) { f.Setchgtime("/a", {1, 2}); }},
      {"Statfs(\"/a\") = -5", [&](FileSys& f) { f.Statfs("/a", &sv); }},
      {"Getattr(\"/a\", 0x3) = (0, 0x3)", [&](FileSys& f) { f.Getattr("/a", &st, 3); }},
  };
  for (const auto& [expected, op] : ops) {
    std::string out = traced("vorncli/filesys.(\\*FileSys).*", [&] { op(fs); });
    EXPECT_NE(out.find("vorncli/filesys.(*FileSys)." + expected), std::string::npos) << out;
  }
}

TEST_F(TraceTest, NothingIsLoggedWithoutPattern) {
  std::string out = traced("", [&] { fs.Unlink("/a"); });
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace vorncli::filesys
