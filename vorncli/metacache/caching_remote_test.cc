/*
 * Drives a CachingRemote in front of an in-memory server and checks two things: that its answers
 * equal the server's, and how many calls reached the server to get them. Rig joins the server, the
 * cache and a clock that moves only when a test moves it; the Text overloads turn replies into
 * strings so that answers can be compared whole. A typical test seeds the server directly, warms
 * the cache, makes a change, then calls ExpectAgrees or reads the counts. Questions put straight
 * to the server are counted too, so an expected count includes the test's own comparisons unless
 * they come after it.
 */
#include "vorncli/metacache/caching_remote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "tovellib/utils.h"
#include "vorncli/metacache/testing/memory_remote.h"

namespace vorncli::metacache {
namespace {

using namespace std::chrono_literals;
using testing::MemoryRemote;
using tovelcli::FileBlock;
using tovel::kNoInode;

// Octal POSIX modes: the leading digits give the node type and the last three the permissions, so
// 0040755 is a directory with rwxr-xr-x and 0100644 a regular file with rw-r--r--.
constexpr uint32_t kDir = 0040755;
constexpr uint32_t kFile = 0100644;

// A server in memory and a cache in front of it, on a clock the test moves.
struct Rig {
  // The cache reads the time through a lambda that captures this, so a Rig has to stay where it
  // was built. A ttl of 0 turns caching off; counts tells the cache whether it may rely on the
  // number of extended attributes in a node's attributes.
  explicit Rig(std::chrono::milliseconds ttl = 5s, bool counts = true, CacheLimits limits = {})
      : cache(server, CacheOptions{ttl, [this] { return now; }, counts}, limits) {}

  // /d (a, b with user.k, sub/x), made directly on the server.
  void Seed() {
    // Parents come before their children. Going to the server directly leaves the cache empty.
    server.NewNode("/d", kDir);
    server.NewNode("/d/a", kFile);
    server.NewNode("/d/b", kFile);
    server.Setxattr("/d/b", "user.k", "v", 0);
    server.NewNode("/d/sub", kDir);
    server.NewNode("/d/sub/x", kFile);
    std::vector<FileBlock> blocks{{0, "contents"}};
    server.Write(server.InodeOf("/d/sub/x"), blocks);
    // Zeroes the counts last, so that the calls above don't show up in what a test expects.
    server.ResetCounts();
  }

  // Opens and lists a directory through the cache, as a listing does.
  void List(const std::string& dir) {
    // The open supplies the inode that Readdir needs. A failed ASSERT leaves only this helper, not
    // the test that called it.
    auto open = cache.OpenNode(dir, true);
    ASSERT_TRUE(open && open->code == 0) << dir;
    ASSERT_TRUE(cache.Readdir(dir, open->inode));
  }

  // The order of these members matters: now and server are built before cache, whose clock reads
  // the one and which borrows the other, and they are destroyed after it.
  TimePoint now = TimePoint{} + 1h;
  MemoryRemote server;
  CachingRemote cache;
};

// ---- answers as comparable text ----

std::string Text(const tovel::Result<tovelcli::StatReply>& r) {
  // A transport error gets a prefix of its own, so it can't be mistaken for a reply that carries a
  // failure code. A reply without attributes ends in a dash: an absent path reads "-2 -".
  if (!r) return "error " + r.error().msg;
  return std::to_string(r->code) + " " + (r->stat ? r->stat->ShortDebugString() : "-");
}
// An open that fails carries inode 0, so an absent path reads "-2 0" here.
std::string Text(const tovel::Result<tovelcli::OpenReply>& r) {
  if (!r) return "error " + r.error().msg;
  return std::to_string(r->code) + " " + std::to_string(r->inode);
}
// The space stays even when the value is empty, which is why a missing attribute is expected as
// "-8 " with a trailing blank.
std::string Text(const tovel::Result<tovelcli::XattrReply>& r) {
  if (!r) return "error " + r.error().msg;
  return std::to_string(r->code) + " " + r->value;
}
std::string Text(const tovel::Result<tovelcli::ListxattrReply>& r) {
  if (!r) return "error " + r.error().msg;
  // Sorts a copy, because the cache and the server may hold the same names in a different order.
  // With no names the text is the bare code, such as "-9".
  auto names = r->names;
  std::sort(names.begin(), names.end());
  std::string out = std::to_string(r->code);
  for (const auto& n : names) out += " " + n;
  return out;
}
std::string Text(const tovel::Result<tovelcli::ReaddirReply>& r) {
  if (!r) return "error " + r.error().msg;
  // As with attribute names, the order of the nodes is not part of the comparison, but each node's
  // full contents are.
  auto nodes = r->nodes;
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  std::string out = std::to_string(r->code) + " " + (r->stat ? r->stat->ShortDebugString() : "-");
  for (const auto& n : nodes) out += "\n  " + n.ShortDebugString();
  return out;
}

// Every question about these paths gets the same answer from the cache as
// from the server itself. Listings come last: they refresh what they list,
// which would hide a stale entry asked about after them.
void ExpectAgrees(Rig& rig, const std::vector<std::string>& paths) {
  // The first pass asks by path only, so that it sees what the cache held on entry. All these
  // questions also fill the cache, which is how tests use a first call to warm it before a change.
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Text(rig.cache.GetStat(p, kNoInode)), Text(rig.server.GetStat(p, kNoInode)));
    for (bool dir : {false, true}) EXPECT_EQ(Text(rig.cache.OpenNode(p, dir)), Text(rig.server.OpenNode(p, dir)));
    EXPECT_EQ(Text(rig.cache.Listxattr(p)), Text(rig.server.Listxattr(p)));
    for (const char* name : {"user.k", "user.n", "security.capability"})
      EXPECT_EQ(Text(rig.cache.Getxattr(p, name)), Text(rig.server.Getxattr(p, name))) << name;
  }
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    // InodeOf yields 0 for a path the server doesn't have; such a path has no inode to ask about
    // and was covered by the first pass.
    if (uint64_t inode = rig.server.InodeOf(p)) {
      EXPECT_EQ(Text(rig.cache.GetStat(p, inode)), Text(rig.server.GetStat(p, inode)));
      // Asks the server rather than the cache whether this is a directory, so a wrong type in the
      // cache can't skip the listing.
      if (rig.server.OpenNode(p, true)->code == 0) {
        EXPECT_EQ(Text(rig.cache.Readdir(p, inode)), Text(rig.server.Readdir(p, inode)));
      }
    }
  }
}

// Holds the seeded paths and also those that the changes in the tests create or vacate: /d/new and
// /d/z, and /e/sub/x, which exists once /d has been renamed to /e. Names absent at first are
// probed so that their cached absence is put to the test too.
const std::vector<std::string> kProbes = {"/",       "/d",     "/d/a",   "/d/b",   "/d/sub", "/d/sub/x",
                                          "/d/sub/y", "/d/z",  "/d/new", "/e",     "/e/x",   "/e/sub/x"};

// A new connection starts with an empty cache: Reset drops what the last
// one learnt, and the new options hold from then on.
TEST(CachingRemote, ResetDropsEverythingAndTakesTheNewOptions) {
  Rig rig;
  rig.Seed();
  rig.List("/d");
  EXPECT_GT(rig.cache.AttrEntries(), 0u);
  rig.cache.Reset(CacheOptions{5s, [&rig] { return rig.now; }, true});
  EXPECT_EQ(rig.cache.AttrEntries(), 0u);
  rig.server.ResetCounts();
  EXPECT_EQ(Text(rig.cache.GetStat("/d/a", kNoInode)), Text(rig.server.GetStat("/d/a", kNoInode)));
  // Two calls: one the emptied cache had to send and one made by the comparison itself.
  EXPECT_EQ(rig.server.Count("GetStat"), 2u) << "asked again after the reset";
  EXPECT_EQ(Text(rig.cache.GetStat("/d/a", kNoInode)), Text(rig.server.GetStat("/d/a", kNoInode)));
  // Only the comparison adds to the count this time.
  EXPECT_EQ(rig.server.Count("GetStat"), 3u) << "then known again";

  rig.cache.Reset(CacheOptions{0s, [&rig] { return rig.now; }, true});  // no time to live: no cache
  (void)rig.cache.GetStat("/d/a", kNoInode);
  (void)rig.cache.GetStat("/d/a", kNoInode);
  // With no time to live both questions go through, taking the count from 3 to 5.
  EXPECT_EQ(rig.server.Count("GetStat"), 5u);
}

// One listing has to be enough for lookups, opens, a replay of the listing and questions about
// extended attributes. The cached answers are collected and the count checked before the server is
// asked for the same things, since those calls would spoil the count.
TEST(CachingRemote, ListingAnswersLookupsLocally) {
  Rig rig;
  rig.Seed();
  rig.List("/d");
  rig.server.ResetCounts();

  // InodeOf does not enter the counts, so it may be called after the reset.
  const uint64_t d = rig.server.InodeOf("/d");
  std::vector<std::string> cached = {
      Text(rig.cache.GetStat("/d/a", kNoInode)),   Text(rig.cache.GetStat("/d", kNoInode)),
      Text(rig.cache.GetStat("/d/nope", kNoInode)), Text(rig.cache.OpenNode("/d/a", false)),
      Text(rig.cache.OpenNode("/d/sub", true)),     Text(rig.cache.Readdir("/d", d)),
      Text(rig.cache.Getxattr("/d/a", "security.selinux")), Text(rig.cache.Listxattr("/d/sub")),
  };
  EXPECT_EQ(rig.server.Total(), 0u);
  std::vector<std::string> asked = {
      Text(rig.server.GetStat("/d/a", kNoInode)),   Text(rig.server.GetStat("/d", kNoInode)),
      Text(rig.server.GetStat("/d/nope", kNoInode)), Text(rig.server.OpenNode("/d/a", false)),
      Text(rig.server.OpenNode("/d/sub", true)),     Text(rig.server.Readdir("/d", d)),
      Text(rig.server.Getxattr("/d/a", "security.selinux")), Text(rig.server.Listxattr("/d/sub")),
  };
  EXPECT_EQ(cached, asked);

  // A node that has attributes is asked once; the value then stays.
  rig.server.ResetCounts();
  EXPECT_EQ(Text(rig.cache.Getxattr("/d/b", "user.k")), "0 v");
  EXPECT_EQ(Text(rig.cache.Getxattr("/d/b", "user.k")), "0 v");
  // The first question was sent, as a count above 0 doesn't tell the value; the second was
  // answered from what the first brought.
  EXPECT_EQ(rig.server.Count("Getxattr"), 1u);
}

// Each case teaches the cache in another way that a path doesn't exist; the probe must then be
// answered absent, with no call sent, for attributes and for both kinds of open.
TEST(CachingRemote, KnownAbsentPathsAreAnsweredLocally) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> learn;
    const char* probe;
  } cases[] = {
      {"answered absent", [](Rig& r) { r.cache.GetStat("/d/q", kNoInode); }, "/d/q"},
      {"missing from a complete listing", [](Rig& r) { r.List("/d"); }, "/d/q"},
      {"in a directory made here", [](Rig& r) { r.cache.NewNode("/d/new", kDir); }, "/d/new/q"},
      {"removed here", [](Rig& r) { r.cache.RemoveNode("/d/a", false); }, "/d/a"},
      {"renamed away here", [](Rig& r) { r.cache.Rename("/d/a", "/d/z"); }, "/d/a"},
      {"the old name of a moved directory", [](Rig& r) { r.cache.Rename("/d/sub", "/e"); }, "/d/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Seed();
    c.learn(rig);
    rig.server.ResetCounts();
    EXPECT_EQ(Text(rig.cache.GetStat(c.probe, kNoInode)), "-2 -");
    EXPECT_EQ(Text(rig.cache.OpenNode(c.probe, false)), "-2 0");
    EXPECT_EQ(Text(rig.cache.OpenNode(c.probe, true)), "-2 0");
    EXPECT_EQ(rig.server.Total(), 0u);
    // Asks the server itself last, which proves that the case really left the path absent and that
    // the local answer was not merely consistent with itself.
    EXPECT_EQ(Text(rig.server.GetStat(c.probe, kNoInode)), "-2 -");
  }
}

// A name longer than 255 bytes is too long in every call, cached or not:
// even where a complete listing says the directory holds no such name.
TEST(CachingRemote, ANameTooLongIsTooLongInEveryCall) {
  const std::string longName = "/d/" + std::string(256, 'n');
  // Runs with and without caching. With a ttl of 0 nothing can come from stored entries, so a
  // total of 0 calls shows that the length is checked before the cache is consulted.
  for (auto ttl : {5000ms, 0ms}) {
    SCOPED_TRACE(ttl.count());
    Rig rig(ttl);
    rig.Seed();
    rig.List("/d");
    rig.server.ResetCounts();
    EXPECT_EQ(Text(rig.cache.GetStat(longName, kNoInode)), "-9 -");
    EXPECT_EQ(Text(rig.cache.OpenNode(longName, false)), "-9 0");
    EXPECT_EQ(Text(rig.cache.NewNode(longName, kDir)), "-9 -");
    EXPECT_EQ(Text(rig.cache.Chmod(longName, 0600)), "-9 -");
    EXPECT_EQ(Text(rig.cache.Utimens(longName, {}, {})), "-9 -");
    EXPECT_EQ(rig.cache.RemoveNode(longName, false), -9);
    // The long name is the destination here: both paths of a rename are checked.
    EXPECT_EQ(rig.cache.Rename("/d/a", longName), -9);
    EXPECT_EQ(rig.cache.Setxattr(longName, "user.a", "v", 0), -9);
    EXPECT_EQ(Text(rig.cache.Getxattr(longName, "user.a")), "-9 ");
    // The long name sits in the middle of this path and its last part is short, so the limit holds
    // for each component and not just for the final one.
    EXPECT_EQ(Text(rig.cache.Listxattr(longName + "/x")), "-9");
    EXPECT_EQ(rig.server.Total(), 0u);
    // 255 bytes is a name like any other.
    EXPECT_EQ(Text(rig.cache.GetStat("/d/" + std::string(255, 'n'), kNoInode)), "-2 -");
  }
}

// The listing tells the cache the type of each entry, so it can refuse a mismatched open itself:
// -5 for a file opened as a directory, -6 for a directory opened as a file.
TEST(CachingRemote, OpenOfTheWrongTypeAnswersAsTheServerWould) {
  Rig rig;
  rig.Seed();
  rig.List("/d");
  struct Case {
    const char* path;
    bool dir;
    int32_t code;
  } cases[] = {{"/d/a", true, -5}, {"/d/sub", false, -6}, {"/d/a", false, 0}, {"/d/sub", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Reset in each round, because the comparison that ends a round calls the server.
    rig.server.ResetCounts();
    auto local = rig.cache.OpenNode(c.path, c.dir);
    EXPECT_EQ(rig.server.Total(), 0u);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->code, c.code);
    EXPECT_EQ(Text(local), Text(rig.server.OpenNode(c.path, c.dir)));
  }
}

// After each change made through the cache, every answer equals the
// server's, whether or not the server sends the attributes of new and
// changed nodes.
TEST(CachingRemote, OwnChangesKeepAnswersExact) {
  // Looks the inode up when the change runs, since each case gets a Rig of its own.
  auto inode = [](Rig& r, const char* p) { return r.server.InodeOf(p); };
  struct Case {
    const char* name;
    std::function<void(Rig&)> change;
  } cases[] = {
      {"write grows a file",
       [&](Rig& r) {
         // /d/a is empty after Seed, so data in block 2 has to change its size and with it the
         // cached attributes.
         std::vector<FileBlock> b{{2, "tail"}};
         r.cache.Write(inode(r, "/d/a"), b);
       }},
      {"truncate",
       [&](Rig& r) {
         std::vector<FileBlock> b;
         // Cuts the file to size 3 from the 8 bytes of "contents" that Seed wrote, with no block
         // data sent along.
         r.cache.Truncate(inode(r, "/d/sub/x"), 0, b, 1, 3);
       }},
      {"flush", [&](Rig& r) { r.cache.Flush(inode(r, "/d/a")); }},
      {"chmod a file", [](Rig& r) { r.cache.Chmod("/d/a", 0600); }},
      {"chmod a directory", [](Rig& r) { r.cache.Chmod("/d/sub", 0700); }},
      {"utimens", [](Rig& r) { r.cache.Utimens("/d/b", {5, 1}, {6, 2}); }},
      {"chflags", [](Rig& r) { r.cache.Chflags("/d/a", 2); }},
      {"setcrtime", [](Rig& r) { r.cache.Setcrtime("/d/a", {7, 0}); }},
      {"setchgtime", [](Rig& r) { r.cache.Setchgtime("/d/sub", {8, 0}); }},
      {"setxattr replaces a value", [](Rig& r) { r.cache.Setxattr("/d/b", "user.k", "w", 0); }},
      {"setxattr adds a name", [](Rig& r) { r.cache.Setxattr("/d/a", "user.n", "1", 0); }},
      {"setxattr refused", [](Rig& r) { r.cache.Setxattr("/d/a", "user.k", "1", 2); }},
      {"removexattr", [](Rig& r) { r.cache.Removexattr("/d/b", "user.k"); }},
      {"create a file", [](Rig& r) { r.cache.NewNode("/d/new", kFile); }},
      {"create a directory", [](Rig& r) { r.cache.NewNode("/d/new", kDir); }},
      {"create over an existing name", [](Rig& r) { r.cache.NewNode("/d/a", kFile); }},
      {"remove a file", [](Rig& r) { r.cache.RemoveNode("/d/a", false); }},
      {"remove a directory that is not empty", [](Rig& r) { r.cache.RemoveNode("/d/sub", true); }},
      {"empty and remove a directory",
       [](Rig& r) {
         // The order is needed: the server refuses to remove a directory that still has entries,
         // as the case before this one relies on.
         r.cache.RemoveNode("/d/sub/x", false);
         r.cache.RemoveNode("/d/sub", true);
       }},
      {"rename within a directory", [](Rig& r) { r.cache.Rename("/d/a", "/d/z"); }},
      {"rename over a file", [](Rig& r) { r.cache.Rename("/d/a", "/d/b"); }},
      {"rename a directory elsewhere", [](Rig& r) { r.cache.Rename("/d/sub", "/e"); }},
      {"rename the parent of everything", [](Rig& r) { r.cache.Rename("/d", "/e"); }},
      {"rename into itself (refused)", [](Rig& r) { r.cache.Rename("/d", "/d/sub/y"); }},
      {"rename onto itself", [](Rig& r) { r.cache.Rename("/d/a", "/d/a"); }},
  };
  // Both runs must end with exact answers by different means: with stats the cache can keep what
  // the reply carries, without them it has to drop the entry and ask again.
  for (bool stats : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stats ? "" : " (no stats in change answers)"));
      Rig rig;
      rig.Seed();
      rig.server.SendNewNodeStat(stats);
      rig.server.SendAttrChangeStat(stats);
      ExpectAgrees(rig, kProbes);  // warm: everything the probes ask is cached
      c.change(rig);
      // Nothing has expired, as the clock stood still, so an entry that the change made stale and
      // that was not dropped shows up here as a difference.
      ExpectAgrees(rig, kProbes);
    }
  }
}

// An attribute change whose answer carries the node's new attributes keeps
// them: the kernel's question that follows is answered here, by path and by
// inode. An answer without them (an older server) leaves it to the server.
TEST(CachingRemote, AttributeChangesKeepTheAttributesTheyAnswer) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> change;
    // Looks at the changed field itself, so that the case fails if the change had no effect, even
    // though cache and server would then agree.
    std::function<void(const proto::Stat&)> check;
  } cases[] = {
      {"chmod", [](Rig& r) { r.cache.Chmod("/d/a", 0600); },
       [](const proto::Stat& s) { EXPECT_EQ(s.mode(), 0100600u); }},
      {"utimens", [](Rig& r) { r.cache.Utimens("/d/a", {5, 1}, {6, 2}); },
       [](const proto::Stat& s) {
         // One field is taken from each time, and the seconds and nanoseconds passed all differ,
         // so swapped times or units would be noticed.
         EXPECT_EQ(s.atime().seconds(), 5);
         EXPECT_EQ(s.mtime().nanos(), 2);
       }},
      {"chflags", [](Rig& r) { r.cache.Chflags("/d/a", 2); }, [](const proto::Stat& s) { EXPECT_EQ(s.flags(), 2u); }},
      {"setcrtime", [](Rig& r) { r.cache.Setcrtime("/d/a", {7, 0}); },
       [](const proto::Stat& s) { EXPECT_EQ(s.birthtime().seconds(), 7); }},
      {"setchgtime", [](Rig& r) { r.cache.Setchgtime("/d/a", {8, 0}); },
       [](const proto::Stat& s) { EXPECT_EQ(s.ctime().seconds(), 8); }},
  };
  for (bool sent : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sent ? "" : " (no stat in the answer)"));
      Rig rig;
      rig.Seed();
      rig.server.SendAttrChangeStat(sent);
      const uint64_t a = rig.server.InodeOf("/d/a");
      // Warms the entry, so the change meets old attributes that it must replace or drop.
      rig.cache.GetStat("/d/a", kNoInode);
      c.change(rig);
      rig.server.ResetCounts();
      auto byPath = rig.cache.GetStat("/d/a", kNoInode);
      auto byInode = rig.cache.GetStat("/d/a", a);
      // Without attributes in the reply the question by path is sent, and the one by inode is
      // answered from what that brought: one call for two questions, not two.
      EXPECT_EQ(rig.server.Count("GetStat"), sent ? 0u : 1u);
      ASSERT_TRUE(byPath && byPath->stat);
      c.check(*byPath->stat);
      EXPECT_EQ(Text(byPath), Text(rig.server.GetStat("/d/a", kNoInode)));
      EXPECT_EQ(Text(byInode), Text(byPath));
    }
  }
}

// A rename moves the cached subtree to its new name instead of dropping it, so attributes, absent
// extended attributes and the complete listing still answer under /e.
TEST(CachingRemote, RenamedDirectoryKeepsWhatWasKnownBelowIt) {
  Rig rig;
  rig.Seed();
  rig.List("/d/sub");
  // Stores the absence of user.k on x; the check for "-8 " under the new path relies on it.
  rig.cache.Getxattr("/d/sub/x", "user.k");
  ASSERT_EQ(rig.cache.Rename("/d/sub", "/e"), 0);
  rig.server.ResetCounts();
  EXPECT_EQ(Text(rig.cache.GetStat("/e/x", kNoInode)), Text(rig.server.GetStat("/e/x", kNoInode)));
  EXPECT_EQ(Text(rig.cache.Getxattr("/e/x", "user.k")), "-8 ");
  EXPECT_EQ(Text(rig.cache.GetStat("/e/y", kNoInode)), "-2 -");  // the moved listing's names
  EXPECT_EQ(rig.server.Count("GetStat"), 1u);  // only the comparison above
  EXPECT_EQ(rig.server.Count("Getxattr"), 0u);
  // The moved directory's own change time moved: asked anew.
  EXPECT_EQ(Text(rig.cache.GetStat("/e", kNoInode)), Text(rig.server.GetStat("/e", kNoInode)));
  // Two more than before: the cache had to ask about /e, and the comparison asked as well.
  EXPECT_EQ(rig.server.Count("GetStat"), 3u);
}

// Listing a directory anew keeps what is known below the names it still
// holds and drops what is below the names it lost, the root included.
TEST(CachingRemote, RelistingKeepsWhatIsBelowNamesStillThere) {
  for (const char* dir : {"/", "/d"}) {
    SCOPED_TRACE(dir);
    Rig rig;
    rig.Seed();
    // Made on the server after Seed and before the first listing, so that the cache knows /d/gone
    // before it vanishes.
    rig.server.NewNode("/d/gone", kDir);
    rig.server.NewNode("/d/gone/y", kFile);
    rig.List(dir);
    // Learns two paths one level below listed names: one whose parent will survive the second
    // listing and one whose parent will not.
    rig.cache.GetStat("/d/sub/x", kNoInode);
    rig.cache.GetStat("/d/gone/y", kNoInode);
    rig.server.RemoveNode("/d/gone/y", false);  // elsewhere
    rig.server.RemoveNode("/d/gone", true);
    // Touches an entry of the listed directory, /d for the root and /d/a for /d. Otherwise the
    // second List could be answered from the cache and would not see the removals.
    rig.cache.Chmod(std::string(dir) == "/" ? "/d" : "/d/a", 0700);  // the listing's replay goes
    rig.List(dir);
    rig.server.ResetCounts();
    EXPECT_EQ(Text(rig.cache.GetStat("/d/sub/x", kNoInode)), Text(rig.server.GetStat("/d/sub/x", kNoInode)));
    EXPECT_EQ(rig.server.Count("GetStat"), 1u);  // the comparison only
    // Holds only for /d. Listing the root again still finds the name /d and so keeps what is known
    // below it, /d/gone/y included; that removal, made elsewhere, may stay unseen until the entry
    // expires.
    if (std::string(dir) == "/d") {
      EXPECT_EQ(Text(rig.cache.GetStat("/d/gone/y", kNoInode)), Text(rig.server.GetStat("/d/gone/y", kNoInode)));
    }
  }
}

// One client alone: whatever it does, the cache answers as the server does.
TEST(CachingRemote, RandomOwnChangesNeverShowStaleAnswers) {
  Rig rig;
  // A fixed seed makes each run take the same steps, so a failing step number can be reproduced.
  std::mt19937 rng(11);
  const std::vector<std::string> names = {"a", "b", "c"};
  std::vector<std::string> all;
  // Builds every path of one to three levels from three names: 3 + 9 + 27 = 39. With so few,
  // creates, removals and renames often hit existing nodes and each other's subtrees.
  for (const auto& n : names) {
    all.push_back("/" + n);
    for (const auto& m : names) {
      all.push_back("/" + n + "/" + m);
      for (const auto& o : names) all.push_back("/" + n + "/" + m + "/" + o);
    }
  }
  auto pick = [&] { return all[rng() % all.size()]; };
  for (int step = 0; step < 300; ++step) {
    const std::string p = pick(), q = pick();
    // Is 0 when p doesn't exist at this step; the write below is then left out.
    const uint64_t inode = rig.server.InodeOf(p);
    switch (rng() % 11) {
      case 0: rig.cache.NewNode(p, kFile); break;
      case 1: rig.cache.NewNode(p, kDir); break;
      case 2: rig.cache.RemoveNode(p, false); break;
      case 3: rig.cache.RemoveNode(p, true); break;
      case 4: rig.cache.Rename(p, q); break;
      case 5: {
        std::vector<FileBlock> b{{rng() % 4, "data"}};
        if (inode) rig.cache.Write(inode, b);
        break;
      }
      // 0777 is octal, 511 in decimal, so the modes run from 0 to 0776.
      case 6: rig.cache.Chmod(p, rng() % 0777); break;
      case 7: rig.cache.Setxattr(p, "user.k", std::to_string(step), 0); break;
      case 8: rig.cache.Removexattr(p, "user.k"); break;
      // Moves the clock by up to 2999 ms against a ttl of 5 s, so one move leaves fresh entries
      // alive while several together make them expire.
      case 9: rig.now += std::chrono::milliseconds(rng() % 3000); break;
      case 10: rig.cache.Readdir(p, inode); break;
    }
    // Asks about the root, both paths this step may have touched and one at random, which can
    // catch a stale entry left by an earlier step.
    std::vector<std::string> probes = {"/", p, q, pick()};
    SCOPED_TRACE("step " + std::to_string(step));
    ExpectAgrees(rig, probes);
    // Stops at the first difference, since the steps after it would build on a cache already known
    // to be wrong.
    if (::testing::Test::HasFailure()) return;
  }
}

// Threads of one client change and ask at once; answers in between may race,
// but once they are done the cache answers as the server does.
TEST(CachingRemote, ConcurrentChangesLeaveNothingStale) {
  Rig rig;
  std::vector<std::string> all;
  // Just six paths, two at the top and two below each, shared by four threads, so that calls
  // collide often.
  for (const char* n : {"a", "b"}) {
    all.push_back(std::string("/") + n);
    for (const char* m : {"a", "b"}) all.push_back(std::string("/") + n + "/" + m);
  }
  auto worker = [&](unsigned seed) {
    // Each thread has a generator of its own, as a std::mt19937 must not be shared between threads
    // without a lock.
    std::mt19937 rng(seed);
    for (int step = 0; step < 300; ++step) {
      const std::string p = all[rng() % all.size()], q = all[rng() % all.size()];
      // Another thread may remove or replace the node before the inode is used, so calls with an
      // outdated inode, or with 0, are part of the mix.
      const uint64_t inode = rig.server.InodeOf(p);
      switch (rng() % 10) {
        case 0: rig.cache.NewNode(p, rng() % 2 ? kFile : kDir); break;
        case 1: rig.cache.RemoveNode(p, rng() % 2); break;
        case 2: rig.cache.Rename(p, q); break;
        case 3: {
          std::vector<FileBlock> b{{rng() % 4, "data"}};
          rig.cache.Write(inode, b);
          break;
        }
        case 4: rig.cache.Chmod(p, rng() % 0777); break;
        case 5: rig.cache.Setxattr(p, "user.k", std::to_string(step), 0); break;
        case 6: rig.cache.Readdir(p, inode); break;
        case 7: rig.cache.Getxattr(p, "user.k"); break;
        case 8: rig.cache.OpenNode(p, rng() % 2); break;
        default: rig.cache.GetStat(p, rng() % 2 ? inode : kNoInode); break;
      }
    }
  };
  // Answers to questions dawdle on their way, so that changes overtake them.
  rig.server.OnAnswer([](const std::string& method) {
    // The hook runs for calls from several threads; a generator per thread needs no lock, which
    // would otherwise line the answers up.
    thread_local std::mt19937 rng(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    // Delays only answers to questions, by less than 300 microseconds. Changes come back at once,
    // so an old answer often reaches the cache after a newer change.
    if (method == "GetStat" || method == "Readdir" || method == "Getxattr" || method == "OpenNode")
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
  });
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 4; ++i) threads.emplace_back(worker, 100 + i);
  // All threads must be done before the comparison. The clock has not moved, so a stale entry
  // can't have aged out and would be seen.
  for (auto& t : threads) t.join();
  std::vector<std::string> probes = all;
  probes.push_back("/");
  ExpectAgrees(rig, probes);
}

TEST(CachingRemote, ChangesFromElsewhereShowAfterTheTtl) {
  Rig rig;
  rig.Seed();
  // Stores the attributes of /d/a and the full list of names in /d, from which the absence of /d/q
  // follows; the next line stores the absence of /q.
  rig.List("/d");
  rig.cache.GetStat("/q", kNoInode);
  const std::string before = Text(rig.cache.GetStat("/d/a", kNoInode));

  // Another client changes things behind the cache's back.
  rig.server.Chmod("/d/a", 0600);
  rig.server.NewNode("/q", kFile);
  rig.server.NewNode("/d/q", kFile);

  // 4999 ms after everything was learnt the old answers still hold, for attributes, for an absence
  // that was asked about and for one drawn from the listing.
  rig.now += 5s - 1ms;
  EXPECT_EQ(Text(rig.cache.GetStat("/d/a", kNoInode)), before);
  EXPECT_EQ(Text(rig.cache.GetStat("/q", kNoInode)), "-2 -");
  EXPECT_EQ(Text(rig.cache.OpenNode("/d/q", false)), "-2 0");

  // Now exactly 5 s have passed, and the entries no longer count: an entry lives for less than its
  // ttl, not up to and including it.
  rig.now += 1ms;
  ExpectAgrees(rig, {"/d/a", "/q", "/d/q", "/d"});
}

TEST(CachingRemote, TtlZeroSendsEveryCall) {
  Rig rig(0ms);
  rig.Seed();
  const uint64_t d = rig.server.InodeOf("/d");
  const uint64_t a = rig.server.InodeOf("/d/a");
  size_t made = 0;
  // The second round repeats the first, and would send fewer calls if the first had left anything
  // behind.
  for (int round = 0; round < 2; ++round) {
    std::vector<FileBlock> b{{0, "x"}};
    rig.cache.OpenNode("/d", true);
    rig.cache.Readdir("/d", d);
    rig.cache.GetStat("/d/a", kNoInode);
    rig.cache.GetStat("/d/a", a);
    rig.cache.GetStat("/d/q", kNoInode);
    rig.cache.Getxattr("/d/a", "security.capability");
    rig.cache.Listxattr("/d/a");
    rig.cache.Write(a, b);
    rig.cache.Chmod("/d/a", 0644);
    // Nine calls are made in each round, so 18 must have arrived at the end.
    made += 9;
  }
  EXPECT_EQ(rig.server.Total(), made);
}

TEST(CachingRemote, AnswerThatContradictsTheCacheReplacesIt) {
  Rig rig;
  rig.Seed();
  rig.cache.GetStat("/d/a", kNoInode);
  rig.cache.GetStat("/d/b", kNoInode);
  // Stores an answer below /d/b, which must go when the listing no longer has b.
  rig.cache.GetStat("/d/b/deeper", kNoInode);
  // Elsewhere: a changes, b goes; then this client lists /d.
  rig.server.Chmod("/d/a", 0600);
  rig.server.RemoveNode("/d/b", false);
  rig.List("/d");
  rig.server.ResetCounts();
  EXPECT_EQ(Text(rig.cache.GetStat("/d/a", kNoInode)), Text(rig.server.GetStat("/d/a", kNoInode)));
  EXPECT_EQ(Text(rig.cache.GetStat("/d/b", kNoInode)), "-2 -");
  EXPECT_EQ(Text(rig.cache.GetStat("/d/b/deeper", kNoInode)), Text(rig.server.GetStat("/d/b/deeper", kNoInode)));
  // One call for each of the two comparisons, and one that the cache sent for /d/b/deeper, because
  // what it knew below b was dropped. The other two questions were answered from the new listing.
  EXPECT_EQ(rig.server.Count("GetStat"), 3u);
}

TEST(CachingRemote, AbsentExtendedAttributes) {
  struct Case {
    const char* name;
    bool counts;
    std::function<void(Rig&)> learn;
    const char* path;
    // Is 0 where what was learnt already proves the attribute absent, and 1 where the first
    // question has to be sent and its answer serves the second.
    size_t asked;  // Getxattr calls for two questions
  } cases[] = {
      {"count 0 trusted", true, [](Rig& r) { r.cache.GetStat("/d/a", kNoInode); }, "/d/a", 0},
      {"count not announced", false, [](Rig& r) { r.cache.GetStat("/d/a", kNoInode); }, "/d/a", 1},
      {"count above 0", true, [](Rig& r) { r.cache.GetStat("/d/b", kNoInode); }, "/d/b", 1},
      {"listed names", false, [](Rig& r) { r.cache.Listxattr("/d/b"); }, "/d/b", 0},
      {"new node", false, [](Rig& r) { r.cache.NewNode("/d/n", kFile); }, "/d/n", 0},
      {"count 0 before a write", true,
       [](Rig& r) {
         // The write and the chmod add no extended attribute, so the absence that the count of 0
         // proved must outlast both.
         r.cache.GetStat("/d/a", kNoInode);
         std::vector<FileBlock> b{{0, "x"}};
         r.cache.Write(r.server.InodeOf("/d/a"), b);
         r.cache.Chmod("/d/a", 0600);
       },
       "/d/a", 0},
      {"removed here", false,
       [](Rig& r) {
         // The counts are not relied on in this case, so the absence can come only from the
         // removal having gone through the cache.
         r.cache.Setxattr("/d/b", "security.capability", "x", 0);
         r.cache.Removexattr("/d/b", "security.capability");
       },
       "/d/b", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(5s, c.counts);
    rig.Seed();
    c.learn(rig);
    rig.server.ResetCounts();
    EXPECT_EQ(Text(rig.cache.Getxattr(c.path, "security.capability")), "-8 ");
    EXPECT_EQ(Text(rig.cache.Getxattr(c.path, "security.capability")), "-8 ");
    EXPECT_EQ(rig.server.Count("Getxattr"), c.asked);
  }
}

TEST(CachingRemote, MemoryStaysWithinItsBound) {
  // The bounds are set to part ways: 40 files are more than the 8 attribute entries allowed but
  // fewer than the 50 listed names, so the names survive where most attributes can't.
  Rig rig(5s, true, CacheLimits{.attrs = 8, .listedNames = 50, .xattrBytes = 4096});
  for (int i = 0; i < 40; ++i) rig.server.NewNode("/f" + std::to_string(i), kFile);
  for (int i = 0; i < 40; ++i) rig.cache.GetStat("/f" + std::to_string(i), kNoInode);
  rig.List("/");  // 40 names fit the listings' bound, 40 more attributes would not
  EXPECT_LE(rig.cache.AttrEntries(), 8u);
  rig.server.ResetCounts();
  // f39 was the last one asked about before the listing, and listing the root must not push it
  // out.
  rig.cache.GetStat("/f39", kNoInode);
  EXPECT_EQ(Text(rig.cache.GetStat("/f40", kNoInode)), "-2 -");  // from the listing's names
  EXPECT_EQ(rig.server.Total(), 0u);  // the newest stay
  rig.cache.Readdir("/", 1);
  EXPECT_EQ(rig.server.Count("Readdir"), 1u);  // the whole answer was too large to keep
  // Whatever was pushed out must be asked for again, not taken for absent.
  ExpectAgrees(rig, {"/", "/f0", "/f20", "/f39"});
}

// Holds the first answer of one method on its way back until let go.
class HeldAnswer {
 public:
  // The hook blocks the thread whose call is being answered, after the server has made its reply.
  // Waiting gives mu_ back, so the test's thread can go on to use WaitHeld and Release.
  HeldAnswer(MemoryRemote& server, std::string method) : server_(server) {
    server_.OnAnswer([this, method](const std::string& m) {
      if (m != method) return;
      std::unique_lock lock(mu_);
      // Later answers of the same method pass at once, as held_ stays set. Otherwise a call by the
      // test's own thread could wait for a Release that only that thread can give.
      if (held_) return;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    });
  }
  // The hook captures this, so it is taken out before the object goes. The held call must have
  // finished by then.
  ~HeldAnswer() { server_.OnAnswer({}); }
  void WaitHeld() {
    std::unique_lock lock(mu_);
    // Waiting on the flag rather than on the signal alone covers an answer that was held before
    // this call began.
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Set under the lock, so the held thread can't check the flag, miss the change and then sleep
    // through the signal.
    released_ = true;
    cv_.notify_all();
  }

 private:
  MemoryRemote& server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

// An answer that left the server before one of this client's own changes
// landed does not overwrite what the change made stale.
TEST(CachingRemote, LateAnswerDoesNotUndoAnOwnChange) {
  struct Case {
    const char* name;
    // The call whose answer is held, by the name the server hands to its hook.
    const char* method;
    std::function<void(Rig&)> ask;
    std::function<void(Rig&)> change;
  } cases[] = {
      {"attributes and a write", "GetStat", [](Rig& r) { r.cache.GetStat("/d/a", kNoInode); },
       [](Rig& r) {
         std::vector<FileBlock> b{{0, "grown"}};
         r.cache.Write(r.server.InodeOf("/d/a"), b);
       }},
      {"absence and a create", "GetStat", [](Rig& r) { r.cache.GetStat("/d/new", kNoInode); },
       [](Rig& r) { r.cache.NewNode("/d/new", kFile); }},
      {"a listing and a create", "Readdir", [](Rig& r) { r.List("/d"); },
       [](Rig& r) { r.cache.NewNode("/d/new", kDir); }},
      {"a listing and a write to an entry", "Readdir", [](Rig& r) { r.List("/d/sub"); },
       [](Rig& r) {
         // Writes to the file and not to the directory being listed: the late listing carries the
         // attributes of its entries, and those of x are now old.
         std::vector<FileBlock> b{{3, "grown"}};
         r.cache.Write(r.server.InodeOf("/d/sub/x"), b);
       }},
      {"a failed open and a create", "OpenNode", [](Rig& r) { r.cache.OpenNode("/d/new", false); },
       [](Rig& r) { r.cache.NewNode("/d/new", kFile); }},
      {"a value and a new value", "Getxattr", [](Rig& r) { r.cache.Getxattr("/d/b", "user.k"); },
       [](Rig& r) { r.cache.Setxattr("/d/b", "user.k", "w", 0); }},
      {"names and a removal", "Listxattr", [](Rig& r) { r.cache.Listxattr("/d/b"); },
       [](Rig& r) { r.cache.Removexattr("/d/b", "user.k"); }},
      {"attributes below a moved directory", "GetStat", [](Rig& r) { r.cache.GetStat("/d/sub/x", kNoInode); },
       [](Rig& r) { r.cache.Rename("/d/sub", "/e"); }},
      {"attributes and a chmod", "GetStat", [](Rig& r) { r.cache.GetStat("/d/a", kNoInode); },
       [](Rig& r) { r.cache.Chmod("/d/a", 0600); }},
      {"a chmod's attributes and a write", "Chmod", [](Rig& r) { r.cache.Chmod("/d/a", 0600); },
       [](Rig& r) {
         // The chmod's reply was made before this write, so keeping the attributes in it would
         // bring back the old size.
         std::vector<FileBlock> b{{0, "grown"}};
         r.cache.Write(r.server.InodeOf("/d/a"), b);
       }},
      {"a chmod's attributes and another chmod", "Chmod", [](Rig& r) { r.cache.Chmod("/d/a", 0600); },
       [](Rig& r) { r.cache.Utimens("/d/a", {5, 0}, {6, 0}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(5s, false);
    // The cache has to be empty before the question is asked: an answer from the cache would not
    // pass the hook, and WaitHeld would wait forever.
    rig.Seed();
    {
      HeldAnswer held(rig.server, c.method);
      std::thread asker([&] { c.ask(rig); });
      held.WaitHeld();
      // The change runs to its end while the older answer is still under way; only then is that
      // answer let into the cache.
      c.change(rig);
      held.Release();
      asker.join();
    }
    ExpectAgrees(rig, kProbes);
  }
}

TEST(CachingRemote, FailedChangesDropWhatTheyTouched) {
  struct Case {
    const char* method;
    std::function<void(Rig&)> change;
    // A path whose attributes must be asked for again. A rename has two such paths, so it appears
    // once for each, and a create touches the parent as well as the new name.
    const char* touched;
  } cases[] = {
      {"Chmod", [](Rig& r) { r.cache.Chmod("/d/a", 0600); }, "/d/a"},
      {"Write",
       [](Rig& r) {
         std::vector<FileBlock> b{{0, "x"}};
         r.cache.Write(r.server.InodeOf("/d/a"), b);
       },
       "/d/a"},
      {"Rename", [](Rig& r) { r.cache.Rename("/d/a", "/d/z"); }, "/d/a"},
      {"Rename", [](Rig& r) { r.cache.Rename("/d/a", "/d/z"); }, "/d/z"},
      {"RemoveNode", [](Rig& r) { r.cache.RemoveNode("/d/a", false); }, "/d/a"},
      {"NewNode", [](Rig& r) { r.cache.NewNode("/d/z", kFile); }, "/d/z"},
      {"NewNode", [](Rig& r) { r.cache.NewNode("/d/z", kFile); }, "/d"},
      {"Setxattr", [](Rig& r) { r.cache.Setxattr("/d/a", "user.k", "1", 0); }, "/d/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.touched);
    Rig rig;
    rig.Seed();
    // Warms the cache, so that the single call counted below proves an entry was dropped and was
    // not simply missing from the start.
    ExpectAgrees(rig, kProbes);
    rig.server.Fail({c.method});
    c.change(rig);
    // The server works again from here on, as the questions that follow need real answers.
    rig.server.Fail({});
    // The server may have made the change before the answer was lost.
    rig.server.ResetCounts();
    rig.cache.GetStat(c.touched, kNoInode);
    EXPECT_EQ(rig.server.Count("GetStat"), 1u);
    ExpectAgrees(rig, kProbes);
  }
}

TEST(CachingRemote, OtherSpellingsOfAPathGoThrough) {
  Rig rig;
  rig.Seed();
  // Stores the plain spelling first: if the cache took /d//a for the same path, it would answer
  // locally and the count below would be 0 and not 2.
  rig.cache.GetStat("/d/a", kNoInode);
  rig.server.ResetCounts();
  rig.cache.GetStat("/d//a", kNoInode);
  rig.cache.GetStat("/d//a", kNoInode);
  EXPECT_EQ(rig.server.Count("GetStat"), 2u);
  // A change through another spelling may touch anything cached.
  rig.cache.Chmod("/d/a/", 0600);
  // The entry stored for /d/a predates the chmod, so it must have been dropped although the change
  // named the path differently.
  EXPECT_EQ(Text(rig.cache.GetStat("/d/a", kNoInode)), Text(rig.server.GetStat("/d/a", kNoInode)));
}

// The cache has no answer of its own for these calls, so each must reach the server exactly once.
TEST(CachingRemote, PassesTheRestThrough) {
  Rig rig;
  rig.Seed();
  const uint64_t a = rig.server.InodeOf("/d/a");
  rig.cache.GetStatfs();
  rig.cache.Read(a, 0, 1);
  rig.cache.CachedRead(a, 0, 1);
  rig.cache.Release(a, false);
  rig.cache.ReleaseUnwaited(a, false);
  for (const char* m : {"GetStatfs", "Read", "CachedRead", "Release", "ReleaseUnwaited"})
    EXPECT_EQ(rig.server.Count(m), 1u) << m;
}

}  // namespace
}  // namespace vorncli::metacache
