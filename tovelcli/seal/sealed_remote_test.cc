// The sealing layer over an in-memory carrier: a small volume round trip in
// both formats, and what v2 refuses when the server moves or changes what it
// stores (an error, one log line, the rest of the volume unaffected).
#include "tovelcli/seal/sealed_remote.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovelcli/seal/testing/memory_wire.h"

namespace tovelcli::seal {
namespace {

namespace crypt = tovel::crypt;

// Ascending bytes from 0x30, the same on every call, so a second layer built from it shares the
// first one's key, and a test can flip one bit to get a key that differs.
crypt::Key ContentKey() {
  crypt::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x30 + i);
  return k;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test gets its own carrier and layer, run once per format. Tests reach past the layer into
// wire_ to see or alter what is stored, then ask remote_ what it makes of it.
class Sealed : public ::testing::TestWithParam<Format> {
 protected:
  // The carrier numbers nodes from 2 in order of creation, so the directory gets 2, file_ becomes
  // 3 and other_ 4. The parent is created before its file.
  void SetUp() override {
    ASSERT_EQ(remote_->NewNode("/secretdir", 040755)->code, 0);
    ASSERT_EQ(remote_->NewNode("/secretdir/secretfile", 0100644)->code, 0);
    ASSERT_EQ(remote_->NewNode("/other", 0100644)->code, 0);
    file_ = remote_->OpenNode("/secretdir/secretfile", false)->inode;
    other_ = remote_->OpenNode("/other", false)->inode;
  }
  // Flattens a read of blocks 0 to 127 into text such as "0=secret,1=,". A failure comes back as
  // "error: " plus its message, so one string comparison covers both outcomes.
  std::string ReadAll(uint64_t inode, bool cached = false) {
    auto r = cached ? remote_->CachedRead(inode, 0, 128) : remote_->Read(inode, 0, 128);
    if (!r) return "error: " + r.error().msg;
    std::string s;
    for (auto& b : *r) s += std::to_string(b.offset) + "=" + b.data + ",";
    return s;
  }
  // Everything the server holds, as one text.
  std::string Stored() {
    std::string s;
    for (auto& [p, i] : wire_.paths) s += p + ";";
    for (auto& [i, file] : wire_.blocks)
      for (auto& [k, b] : file) s += b + ";";
    for (auto& [i, attrs] : wire_.xattrs)
      for (auto& [n, v] : attrs) s += n + "=" + v + ";";
    return s;
  }

  testing::MemoryWire wire_;
  // The initializer takes wire_, so wire_ has to stay declared above it: members are built in
  // order of declaration and destroyed in reverse.
  std::unique_ptr<SealedRemote> remote_ = SealedRemote::Make(wire_, ContentKey(), GetParam()).value();
  uint64_t file_ = 0, other_ = 0;
};

TEST_P(Sealed, VolumeRoundTrip) {
  EXPECT_EQ(remote_->format(), GetParam());
  auto dir = remote_->OpenNode("/secretdir", true).value();
  auto listing = remote_->Readdir("/secretdir", dir.inode).value();
  ASSERT_EQ(listing.nodes.size(), 1u);
  EXPECT_EQ(listing.nodes[0].name(), "secretfile");
  EXPECT_EQ(remote_->GetStat("/secretdir/secretfile", 0)->stat->inode(), file_);

  const size_t overhead = BlockOverhead(GetParam());
  const std::vector<FileBlock> blocks = {{0, "secret words"}, {1, ""}, {2, std::string(4096, 'z')}};
  const auto plain = blocks;
  // The count includes the empty block, hence 3.
  ASSERT_EQ(remote_->Write(file_, blocks), 3u);
  // The caller's blocks stay as they were; what was sent is sealed, an empty
  // block sent empty.
  EXPECT_EQ(blocks, plain);
  // "secret words" is 12 bytes; under v1, with 16 bytes of overhead, 28 are stored.
  EXPECT_EQ(wire_.blocks[file_][0].size(), 12 + overhead);
  EXPECT_EQ(wire_.blocks[file_][1], "");
  EXPECT_EQ(wire_.blocks[file_][2].size(), 4096 + overhead);
  // The empty block is stored without a tag, yet it reads back as an empty block and not as a
  // failure to open.
  EXPECT_EQ(ReadAll(file_), "0=secret words,1=,2=" + std::string(4096, 'z') + ",");
  // The carrier answers both kinds of read from the same map, so a difference here could come only
  // from how the layer opens the blocks.
  EXPECT_EQ(ReadAll(file_, true), ReadAll(file_));
  std::vector<FileBlock> tail = {{0, "secret"}};
  // The tail replaces block 0 with a freshly sealed "secret". The carrier drops nothing on
  // truncation, which is why blocks 1 and 2 are still expected below.
  ASSERT_TRUE(remote_->Truncate(file_, 0, tail, 1, 6));
  EXPECT_EQ(ReadAll(file_), "0=secret,1=,2=" + std::string(4096, 'z') + ",");

  ASSERT_EQ(remote_->Setxattr("/secretdir/secretfile", "user.secretattr", "secret value", 0), 0);
  EXPECT_EQ(remote_->Getxattr("/secretdir/secretfile", "user.secretattr")->value, "secret value");
  EXPECT_EQ(remote_->Listxattr("/secretdir/secretfile")->names, std::vector<std::string>{"user.secretattr"});
  // Bound to the file, not to its path: still readable after a rename.
  ASSERT_EQ(remote_->Rename("/secretdir/secretfile", "/secretdir/renamed"), 0);
  EXPECT_EQ(remote_->Getxattr("/secretdir/renamed", "user.secretattr")->value, "secret value");
  // An existing path without the attribute answers -8, while a path that names nothing answers -2,
  // as checked below. Both arrive as reply codes, not as errors.
  EXPECT_EQ(remote_->Getxattr("/secretdir/renamed", "user.none")->code, -8);
  EXPECT_EQ(remote_->Removexattr("/secretdir/renamed", "user.secretattr"), 0);
  EXPECT_TRUE(remote_->Listxattr("/secretdir/renamed")->names.empty());
  EXPECT_EQ(remote_->Setxattr("/missing", "user.a", "v", 0), -2);

  // The earlier attribute has been removed by now, so another is set for the searches below to
  // find under v1 and miss under v2.
  ASSERT_EQ(remote_->Setxattr("/other", "user.secretattr", "secret value", 0), 0);
  const std::string stored = Stored();
  EXPECT_EQ(stored.find("secretdir"), std::string::npos);
  EXPECT_EQ(stored.find("secret words"), std::string::npos);
  EXPECT_EQ(stored.find("zzzz"), std::string::npos);
  // v1 sends attributes in the clear; v2 seals them.
  EXPECT_EQ(stored.find("secretattr") == std::string::npos, GetParam() == Format::V2);
  EXPECT_EQ(stored.find("secret value") == std::string::npos, GetParam() == Format::V2);
}

// The tests defined further down with this fixture are included as well, since googletest expands
// the suites at start-up, not at this point.
INSTANTIATE_TEST_SUITE_P(Formats, Sealed, ::testing::Values(Format::V1, Format::V2),
                         [](const auto& info) { return info.param == Format::V1 ? "V1" : "V2"; });

// The root's names open with the account's key only: a layer with another
// key opens none of them, and a name sealed with another key among the
// account's is told apart.
TEST_P(Sealed, RootNamesTellWhetherTheKeyIsTheAccounts) {
  using Names = std::pair<size_t, size_t>;  // entries, opened
  // A failed count is reported here and then yields (0, 0), so the caller's comparison still runs.
  auto count = [](SealedRemote& r) {
    auto n = r.CountRootNames();
    EXPECT_TRUE(n) << n.error().msg;
    return n ? Names{n->entries, n->opened} : Names{};
  };
  // The two entries are "/secretdir" and "/other"; the file inside the directory is not directly
  // under the root and does not count.
  EXPECT_EQ(count(*remote_), Names(2, 2));
  crypt::Key otherKey = ContentKey();
  // One bit is enough for a different key. As it sits in the first byte, it also changes the v1
  // nonce, which is the key's first 12 bytes.
  otherKey[0] ^= 1;
  auto other = SealedRemote::Make(wire_, otherKey, GetParam()).value();
  EXPECT_EQ(count(*other), Names(2, 0));
  // Both layers share one carrier, so this name lands among the account's own: entries rise to 3
  // while the names opened stay at 2.
  ASSERT_EQ(other->NewNode("/stranger", 0100644)->code, 0);
  EXPECT_EQ(count(*remote_), Names(3, 2));

  testing::MemoryWire empty;
  // A fresh carrier holds the root path itself, which is not an entry of the root.
  EXPECT_EQ(count(*SealedRemote::Make(empty, ContentKey(), GetParam()).value()), Names(0, 0));
}

// A separate suite name lets these tests be instantiated for v2 alone; v1 does not bind a block to
// its place, so it would accept moved ones.
class SealedV2 : public Sealed {};

TEST_P(SealedV2, MovedOrChangedDataIsRefusedWithOneLogLine) {
  std::vector<FileBlock> blocks = {{0, "b0"}, {1, "b1"}};
  ASSERT_TRUE(remote_->Write(file_, blocks));
  std::vector<FileBlock> others = {{0, "o0"}};
  ASSERT_TRUE(remote_->Write(other_, others));
  // A copy of the sealed bytes, from which every case below starts again.
  const auto original = wire_.blocks;

  // wantLog names the first block that fails in index order. Swapping blocks 0 and 1 spoils both,
  // but the line expected is the one for block 0.
  struct Case {
    const char* what;
    std::function<void(testing::MemoryWire&)> tamper;
    std::string wantLog;
  } cases[] = {
      {"a block moved to another index",
       [&](auto& w) { w.blocks[file_][5] = w.blocks[file_][1]; }, fmt::format("inode {} block 5:", file_)},
      {"blocks swapped", [&](auto& w) { std::swap(w.blocks[file_][0], w.blocks[file_][1]); },
       fmt::format("inode {} block 0:", file_)},
      {"a block from another file", [&](auto& w) { w.blocks[file_][1] = w.blocks[other_][0]; },
       fmt::format("inode {} block 1:", file_)},
      {"a flipped bit", [&](auto& w) { w.blocks[file_][1][20] ^= 0x10; }, fmt::format("inode {} block 1:", file_)},
      {"a truncated nonce", [&](auto& w) { w.blocks[file_][1].erase(0, 4); }, fmt::format("inode {} block 1:", file_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the extra block 5 of the first case would linger and make the later reads fail
    // for the wrong reason.
    wire_.blocks = original;
    c.tamper(wire_);
    for (bool cached : {false, true}) {
      ::testing::internal::CaptureStderr();
      // One bad block fails the whole read: with block 1 copied to index 5, blocks 0 and 1 are
      // still good, but none is returned.
      EXPECT_EQ(ReadAll(file_, cached), std::string("error: ") + crypt::kAuthFailed);
      std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(Count(log, c.wantLog), 1u) << log;
      // Counting line ends as well shows that nothing else was logged, for example about a second
      // bad block.
      EXPECT_EQ(Count(log, "\n"), 1u) << log;
    }
    EXPECT_EQ(ReadAll(other_), "0=o0,");  // the rest of the volume keeps working
  }
}

TEST_P(SealedV2, NamesAndValuesThatDoNotOpen) {
  // A v2 format under a random key: its names are well formed, but remote_ cannot open them.
  auto foreign = MakeFormat(Format::V2, crypt::NewEncryptionKey()).value();
  auto dir = remote_->OpenNode("/secretdir", true).value();
  // The carrier's map is keyed by sealed path, so the directory's sealed text is looked up through
  // its inode.
  std::string sealedDir;
  for (auto& [p, i] : wire_.paths)
    if (i == dir.inode) sealedDir = p;
  wire_.paths[sealedDir + "/" + foreign->SealName("planted").value()] = 99;  // a name sealed under another key
  ::testing::internal::CaptureStderr();
  auto listing = remote_->Readdir("/secretdir", dir.inode);
  std::string log = ::testing::internal::GetCapturedStderr();
  // The genuine entry beside the planted one would open, but the listing fails as a whole.
  ASSERT_FALSE(listing);
  EXPECT_EQ(Count(log, fmt::format("inode {}: a directory entry's name does not open", dir.inode)), 1u) << log;
  EXPECT_EQ(remote_->Readdir("/", 1)->nodes.size(), 2u);  // other directories list as before

  ASSERT_EQ(remote_->Setxattr("/other", "user.a", "value", 0), 0);
  // Attribute names are not bound to an inode, so the copied name is still found on file_. The
  // value is bound to other_'s inode and fails to open.
  wire_.xattrs[file_] = wire_.xattrs[other_];  // the value copied onto another file
  ::testing::internal::CaptureStderr();
  auto moved = remote_->Getxattr("/secretdir/secretfile", "user.a");
  log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().msg, crypt::kAuthFailed);
  EXPECT_EQ(Count(log, fmt::format("inode {} attribute", file_)), 1u) << log;
  EXPECT_EQ(remote_->Getxattr("/other", "user.a")->value, "value");

  wire_.xattrs[other_][foreign->SealXattrName("user.planted").value()] = "v";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(remote_->Listxattr("/other"));
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "an attribute name does not open"), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(Formats, SealedV2, ::testing::Values(Format::V2),
                         [](const auto&) { return "V2"; });

// Each sign-in sets the format its server announced: calls from then on
// seal in it. Before the first, nothing is sent.
TEST(SealedRemoteFormat, SetAtEachSignInAndNoneBefore) {
  testing::MemoryWire wire;
  // Built directly with a null format, the state before the first sign-in.
  SealedRemote remote(wire, nullptr);
  auto r = remote.NewNode("/a", 0100644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kNoContentFormat);
  // Just the root path the carrier starts with.
  EXPECT_EQ(wire.paths.size(), 1u);

  remote.SetFormat(MakeFormat(Format::V1, ContentKey()).value());
  // The same path now succeeds with 0; had the refused call reached the carrier, this would answer
  // -4, already taken.
  ASSERT_EQ(remote.NewNode("/a", 0100644)->code, 0);
  const uint64_t inode = remote.OpenNode("/a", false)->inode;
  ASSERT_TRUE(remote.Write(inode, {{0, "x"}}));
  EXPECT_EQ(wire.blocks[inode][0].size(), 1 + BlockOverhead(Format::V1));

  // The path was sealed under v1, so the write below goes by the inode opened earlier and replaces
  // block 0 with v2 bytes.
  remote.SetFormat(MakeFormat(Format::V2, ContentKey()).value());
  EXPECT_EQ(remote.format(), Format::V2);
  ASSERT_TRUE(remote.Write(inode, {{0, "x"}}));
  EXPECT_EQ(wire.blocks[inode][0].size(), 1 + BlockOverhead(Format::V2));
}

}  // namespace
}  // namespace tovelcli::seal
