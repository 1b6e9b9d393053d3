// Symbolic links: Symlink and Readlink against a recording fake remote that
// keeps nodes and their first block in memory, alone and behind the metadata
// cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tovellib/refusal.h"
#include "tovellib/utils.h"
#include "vorncli/filesys/testing/fake_remote.h"
#include "vorncli/filesys/filesys.h"
#include "vorncli/metacache/caching_remote.h"

namespace vorncli::filesys {
namespace {

using Call = FakeRemote::Call;

constexpr int32_t kEPERM = -1, kENOENT = -2, kEEXIST = -4;

// A server in memory: nodes by path with their attributes and their first
// block, answering NewNode, GetStat, Write, Read and RemoveNode as vornsrv
// does for the types it keeps. refuseLinks makes it an older server that
// keeps files and directories only.
struct MemoryNodes {
  struct Node {
    proto::Stat stat;
    std::string block0;
  };
  std::map<std::string, Node> nodes;
  uint64_t nextInode = 10;
  bool refuseLinks = false;
  bool sendStat = true;  // whether NewNode answers carry the new node's attributes

  void wire(FakeRemote& r) {
    r.onNewNode = [this](const std::string& path, uint32_t mode) {
      const uint32_t type = mode & S_IFMT;
      if (type == S_IFLNK && refuseLinks) return tovelcli::StatReply{kEPERM, std::nullopt};
      if (nodes.contains(path)) return tovelcli::StatReply{kEEXIST, std::nullopt};
      Node& n = nodes[path];
      n.stat.set_inode(nextInode++);
      n.stat.set_mode(mode);
      return tovelcli::StatReply{0, sendStat ? std::optional(n.stat) : std::nullopt};
    };
    r.onGetStat = [this](const std::string& path, uint64_t) {
      auto it = nodes.find(path);
      if (it == nodes.end()) return tovelcli::StatReply{kENOENT, std::nullopt};
      return tovelcli::StatReply{0, it->second.stat};
    };
    r.onWrite = [this](uint64_t inode, const std::vector<FileBlock>& blocks) -> tovel::Result<uint64_t> {
      for (auto& [_, n] : nodes) {
        if (n.stat.inode() != inode) continue;
        for (const FileBlock& b : blocks) {
          if (b.offset == 0) n.block0 = b.data;
          n.stat.set_size(std::max<uint64_t>(n.stat.size(), b.offset * kBlockSize + b.data.size()));
          n.stat.set_numblks(std::max<uint64_t>(n.stat.numblks(), b.offset + 1));
        }
      }
      return blocks.size();
    };
    r.onRead = [this](uint64_t inode, uint64_t first, uint64_t) {
      std::vector<FileBlock> out;
      for (auto& [_, n] : nodes)
        if (n.stat.inode() == inode && first == 0 && n.stat.size() > 0) out.push_back(FileBlock{0, n.block0});
      return out;
    };
    r.onRemoveNode = [this](const std::string& path, bool) { return nodes.erase(path) ? 0 : kENOENT; };
  }
};

class SymlinkTest : public ::testing::Test {
 protected:
  SymlinkTest() { server.wire(remote); }

  // The target that Readlink gives with a buffer of the host's size.
  std::pair<int, std::string> readlink(const std::string& path, size_t size = PATH_MAX + 1) {
    std::string buf(size, '\xee');
    int status = fs.Readlink(path, buf);
    if (status != 0) return {status, ""};
    const size_t end = buf.find('\0');
    EXPECT_NE(end, std::string::npos) << "not ended by a NUL";
    return {status, buf.substr(0, end)};
  }

  MemoryNodes server;
  FakeRemote remote;
  FileSys fs{remote};
};

TEST_F(SymlinkTest, MakesALinkNodeAndWritesTheTargetAsItsFirstBlock) {
  ASSERT_EQ(fs.Symlink("../a/b", "/l"), 0);
  EXPECT_EQ(remote.Calls(), (std::vector<Call>{{"NewNode", {"/l", "0120777"}}, {"Write", {"10", "[0:6]"}}}));
  EXPECT_EQ(server.nodes["/l"].block0, "../a/b");
}

TEST_F(SymlinkTest, TargetsRoundTripExactlyAndShowTheirLengthAsSize) {
  const std::string cases[] = {
      "x",
      "/absolute/path with spaces",
      "../../relative/./odd//slashes/",
      "名前/ファイル",
      "\x01\x7f\xff tab\tnewline\n",
      std::string(4095, 'L'),
  };
  int n = 0;
  for (const std::string& target : cases) {
    const std::string path = "/l" + std::to_string(n++);
    ASSERT_EQ(fs.Symlink(target, path), 0) << target.size();
    EXPECT_EQ(readlink(path), std::pair(0, target));
    Attr st;
    ASSERT_EQ(fs.Getattr(path, &st, tovel::kNoInode), 0);
    EXPECT_EQ(st.mode, S_IFLNK | 0777u);
    EXPECT_EQ(static_cast<size_t>(st.size), target.size());
  }
}

TEST_F(SymlinkTest, BadTargetsAreRefusedBeforeAnyRequest) {
  EXPECT_EQ(fs.Symlink(std::string(4096, 'L'), "/l"), -ENAMETOOLONG);
  EXPECT_EQ(fs.Symlink(std::string(100000, 'L'), "/l"), -ENAMETOOLONG);
  EXPECT_EQ(fs.Symlink("", "/l"), -ENOENT);
  EXPECT_EQ(remote.CallCount(), 0u);
}

TEST_F(SymlinkTest, ReadlinkCutsTheTargetToTheBufferAndEndsItWithANul) {
  ASSERT_EQ(fs.Symlink("abcdefgh", "/l"), 0);
  EXPECT_EQ(readlink("/l", 5), std::pair(0, std::string("abcd")));
  EXPECT_EQ(readlink("/l", 9), std::pair(0, std::string("abcdefgh")));
  EXPECT_EQ(readlink("/l", 1), std::pair(0, std::string()));
  std::string none;
  EXPECT_EQ(fs.Readlink("/l", std::span<char>(none)), -EINVAL);
}

TEST_F(SymlinkTest, ReadlinkOfAnythingButALinkAnswersAsReadlinkDoes) {
  server.nodes["/file"].stat.set_mode(S_IFREG | 0644);
  server.nodes["/file"].stat.set_size(3);
  server.nodes["/dir"].stat.set_mode(S_IFDIR | 0755);
  EXPECT_EQ(readlink("/file").first, -EINVAL);
  EXPECT_EQ(readlink("/dir").first, -EINVAL);
  EXPECT_EQ(readlink("/missing").first, -ENOENT);
  EXPECT_EQ(remote.Count("Read"), 0u);  // the type alone decides
}

// Made but never given its target (the client stopped between the two
// requests): an error, never an empty target.
TEST_F(SymlinkTest, ALinkWithoutItsTargetReadsAsAnError) {
  auto& half = server.nodes["/half"];
  half.stat.set_inode(3);
  half.stat.set_mode(S_IFLNK | 0777);
  EXPECT_EQ(readlink("/half").first, -EIO);
  EXPECT_EQ(remote.Count("Read"), 0u);

  // A block shorter than the size the server reports, or none at all.
  half.stat.set_size(10);
  half.block0 = "short";
  EXPECT_EQ(readlink("/half").first, -EIO);
  remote.onRead = [](uint64_t, uint64_t, uint64_t) { return std::vector<FileBlock>{}; };
  EXPECT_EQ(readlink("/half").first, -EIO);
}

TEST_F(SymlinkTest, AServerThatRefusesLinksGivesEperm) {
  server.refuseLinks = true;
  EXPECT_EQ(fs.Symlink("t", "/l"), -EPERM);
  EXPECT_EQ(remote.Count("Write"), 0u);
  EXPECT_FALSE(server.nodes.contains("/l"));
}

TEST_F(SymlinkTest, AnExistingNameIsLeftAlone) {
  ASSERT_EQ(fs.Symlink("first", "/l"), 0);
  EXPECT_EQ(fs.Symlink("second", "/l"), -EEXIST);
  EXPECT_EQ(readlink("/l"), std::pair(0, std::string("first")));
}

TEST_F(SymlinkTest, WithoutTheNewNodesAttributesTheInodeIsLookedUp) {
  server.sendStat = false;
  ASSERT_EQ(fs.Symlink("t", "/l"), 0);
  EXPECT_EQ(remote.Calls(), (std::vector<Call>{{"NewNode", {"/l", "0120777"}},
                                               {"GetStat", {"/l", "18446744073709551615"}},
                                               {"Write", {"10", "[0:1]"}}}));
}

// A target the server did not take leaves no link behind, and the caller
// hears why (quota, full disk, anything else EIO).
TEST_F(SymlinkTest, ATargetThatCannotBeStoredTakesTheNodeAway) {
  struct Case {
    int32_t refusal;
    int want;
  } cases[] = {{0, -EIO}, {tovel::refusal::kQuota, -EDQUOT}, {tovel::refusal::kNoSpace, -ENOSPC}};
  for (const auto& c : cases) {
    remote.failing = {"Write"};
    remote.failCode = c.refusal;
    EXPECT_EQ(fs.Symlink("t", "/l"), c.want) << c.refusal;
    EXPECT_FALSE(server.nodes.contains("/l")) << c.refusal;
    EXPECT_EQ(remote.Calls().back(), (Call{"RemoveNode", {"/l", "false"}}));
  }
}

TEST_F(SymlinkTest, RemoteFailuresAreEio) {
  ASSERT_EQ(fs.Symlink("t", "/l"), 0);
  for (const char* method : {"GetStat", "Read"}) {
    remote.failing = {method};
    EXPECT_EQ(readlink("/l").first, -EIO) << method;
  }
  remote.failing = {"NewNode"};
  EXPECT_EQ(fs.Symlink("t", "/m"), -EIO);
}

// Behind the metadata cache: the attributes that NewNode answered (size 0)
// must not outlive the target's write, or lstat and readlink of a new link
// would see an empty one.
TEST(SymlinkCached, TheLinksAttributesShowItsTargetAtOnce) {
  MemoryNodes server;
  FakeRemote remote;
  server.wire(remote);
  metacache::CacheOptions options;
  options.ttl = std::chrono::hours(1);
  metacache::CachingRemote cache(remote, options);
  FileSys fs(cache);

  // Known absent first, as after the kernel's lookup before symlink(2).
  Attr st;
  ASSERT_EQ(fs.Getattr("/l", &st, tovel::kNoInode), -ENOENT);
  ASSERT_EQ(fs.Symlink("somewhere/else", "/l"), 0);
  ASSERT_EQ(fs.Getattr("/l", &st, tovel::kNoInode), 0);
  EXPECT_EQ(st.mode, S_IFLNK | 0777u);
  EXPECT_EQ(st.size, 14u);
  std::string buf(64, '\0');
  ASSERT_EQ(fs.Readlink("/l", buf), 0);
  EXPECT_STREQ(buf.c_str(), "somewhere/else");

  // An open request for the link goes to the server (the cache answers files
  // and directories only) and finds the node, not its target.
  remote.onOpenNode = [](const std::string&, bool) { return tovelcli::OpenReply{0, 10}; };
  auto r = cache.OpenNode("/l", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->inode, 10u);
}

}  // namespace
}  // namespace vorncli::filesys
