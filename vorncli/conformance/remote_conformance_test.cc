// One table of remote operations with the answers the server gives, run in
// order against the real stack (the sealing layer over FtpClient over TLS to
// an in-process vornsrv) and against each in-memory RemoteOps the client's
// tests use in its place. A row needs the parts of the server's behaviour its
// answer depends on; an implementation that leaves a part out says why, and
// its rows that need that part are run (so later rows see the same history)
// but not compared.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovelcli/remote.h"
#include "tovelcli/seal/sealed_remote.h"
#include "tovelcli/seal/testing/memory_wire.h"
#include "vorncli/conformance/testing/server_stack.h"
#include "vorncli/filesys/testing/fake_remote.h"
#include "vorncli/metacache/testing/memory_remote.h"

namespace vorncli::conformance {
namespace {

using tovelcli::FileBlock;
using tovelcli::RemoteOps;

// The parts of the server's behaviour a row's answer depends on.
enum Part : unsigned {
  // Each part is a bit of its own, so a row can need several at once: kContent | kTruncation is 8
  // | 32 = 40. A new part must take an unused bit, or leaving it out would also exclude rows that
  // need another part.
  kPaths = 1,    // a path that names nothing answers -2, a name taken -4
  kTree = 2,     // parents must exist and be directories, file and directory calls keep to their type,
                 // a non-empty directory is neither removed nor replaced, a rename moves a subtree
  kAttrs = 4,    // mode, size, block count and times as GetStat answers them
  kContent = 8,  // the blocks a Read answers after writes and truncations
  kXattrs = 16,  // extended attributes with the create and replace flags
  // Separate from kContent because MemoryWire answers reads after plain writes as the server does,
  // and differs once a truncation has happened. Rows that read after a truncation therefore need
  // both parts.
  kTruncation = 32,  // a truncation keeps the blocks below its offset and drops the others
  kNodes = 64,       // blocks go only to a node that exists: a removed file's inode is refused
  kChecks = 128,     // a malformed request is refused as a whole (an empty block)
  kStatfs = 256,     // the volume's figures
};

constexpr tovelcli::seal::Format kFormat = tovelcli::seal::Format::V2;  // what new accounts use

// One made implementation.
struct Subject {
  // The void pointer lets implementations with holders of different types share one Subject. A
  // shared_ptr made from a typed one keeps that type's deleter, so the holder is still destroyed
  // properly.
  std::shared_ptr<void> owner;  // whatever keeps ops alive
  // Points into what owner holds, so it is valid as long as the Subject lives. Null means that
  // making the implementation failed.
  RemoteOps* ops = nullptr;
};

// An implementation under test: how to make one, and the parts it leaves out with why.
struct Impl {
  // Becomes the last part of the test's name, so it must be unique in the list and made of letters
  // and digits as gtest accepts them.
  std::string name;
  // Called once per test to make a new instance. The table relies on starting without its own
  // paths: its first row expects that "/d" can still be made.
  std::function<Subject()> make;
  // The keys decide which rows are compared; the texts are there for the reader and do not affect
  // the run. An empty map means that every row is compared.
  std::map<Part, std::string> leavesOut;
};

// A fixed pattern of bytes, 0x33, 0x34 and so on, so that each run seals with the same key.
tovel::crypt::Key TestKey() {
  tovel::crypt::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0x33 + i);
  return k;
}

// Holds recipes, not running instances: building the list starts no server, and an implementation
// comes into being when its make is called.
const std::vector<Impl>& Impls() {
  static const std::vector<Impl> impls = {
      {"Server",
       [] {
         auto stack = ServerStack::Start(kFormat);
         if (!stack) {
           // ADD_FAILURE records the reason and lets the lambda go on, which it needs because it
           // has to return a value. The empty Subject then stops the test at its null check.
           ADD_FAILURE() << "server stack: " << stack.error().msg;
           return Subject{};
         }
         // Taken before the owning pointer is moved out of stack, which can't be used to reach the
         // object afterwards. The stack object itself stays where it is, so the pointer remains
         // good.
         RemoteOps* ops = &(*stack)->remote();
         return Subject{std::shared_ptr<ServerStack>(std::move(*stack)), ops};
       },
       {}},
      {"MemoryRemote",
       [] {
         auto m = std::make_shared<metacache::testing::MemoryRemote>();
         return Subject{m, m.get()};
       },
       {{kContent, "it serves the metadata cache's tests: Read answers no blocks (sizes do follow writes)"},
        {kTruncation, "it keeps no blocks"},
        {kChecks, "it keeps no blocks, so it checks none"},
        {kStatfs, "it answers empty figures"}}},
      {"MemoryWire",
       [] {
         // Members are destroyed in reverse order, so the sealing layer goes before the wire it
         // was made over. Keep wire declared first.
         struct Sealed {
           tovelcli::seal::testing::MemoryWire wire;
           std::unique_ptr<tovelcli::seal::SealedRemote> remote;
         };
         // The struct is on the heap before the layer is made, so the wire handed to Make keeps
         // its address when the Subject is returned and copied.
         auto s = std::make_shared<Sealed>();
         auto layer = tovelcli::seal::SealedRemote::Make(s->wire, TestKey(), kFormat);
         if (!layer) {
           ADD_FAILURE() << "sealing layer: " << layer.error().msg;
           return Subject{};
         }
         s->remote = std::move(*layer);
         // Ownership goes to the whole struct while ops points at the layer inside it, so wire and
         // layer live and end together.
         return Subject{s, s->remote.get()};
       },
       {{kTree, "it stores sealed values for the sealing tests: a flat map of paths, no tree rules"},
        {kAttrs, "it keeps no attributes: GetStat answers the inode only"},
        {kTruncation, "a truncation stores the blocks given and keeps all others (the sealing tests read them back)"},
        {kNodes, "it keeps blocks under whatever inode a test names"},
        {kChecks, "it stores what the sealing layer hands it, an empty block too"},
        {kStatfs, "it answers no figures"}}},
      {"FakeRemote",
       [] {
         auto f = std::make_shared<filesys::FakeRemote>();
         return Subject{f, f.get()};
       },
       {{kPaths, "scripted: it keeps no state"},
        {kTree, "scripted: it keeps no state"},
        {kAttrs, "scripted: it keeps no state"},
        {kContent, "scripted: it keeps no state"},
        {kXattrs, "scripted: it keeps no state"},
        {kTruncation, "scripted: it keeps no state"},
        {kNodes, "scripted: it keeps no state"},
        {kChecks, "scripted: it checks nothing"},
        {kStatfs, "scripted: it answers no figures"}}},
  };
  return impls;
}

// ---- the operations, each answering as text ----

// What one run of the table remembers: the inode each path was opened as.
struct History {
  // A reference to the Subject's ops, so the Subject must outlive the History.
  RemoteOps& r;
  // Keyed by the path as it was opened, and not adjusted by renames or removals. After "/d/h" is
  // renamed onto "/d/f", the entry for "/d/f" is still the old file's until the next Open. The
  // removal rows use this to reach the inode of "/s/x" after it is gone. Looking up a path that
  // was not opened adds an entry of 0.
  std::map<std::string, uint64_t> inodes;
};

using Op = std::function<std::string(History&)>;

// Marks a call that failed as a whole, as opposed to one that was answered with a negative code.
// The table tells them apart: an empty block gives "error: errno=-10008", a missing path plain
// "-2".
template <class T>
std::string Failed(const tovel::Result<T>& r) {
  return "error: " + r.error().msg;
}

// Block data as text: a run of one byte as "N*c", anything else quoted.
std::string Data(const std::string& d) {
  // Keeps full blocks short in the table and in failure messages: 4096 times 'a' becomes "4096*a"
  // and ten become "10*a", while "hhh" is too short and is quoted. The size test comes first, so
  // d[0] is read when d is not empty.
  if (d.size() > 8 && std::all_of(d.begin(), d.end(), [&](char c) { return c == d[0]; }))
    return fmt::format("{}*{}", d.size(), d[0]);
  return "'" + d + "'";
}

std::string Names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());  // the server lists by sealed name: an order of no meaning here
  std::string out;
  // The names sub, g and f come out as "[f g sub]", and no names as "[]".
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return "[" + out + "]";
}

std::string Attrs(const proto::Stat& s) {
  // The mask drops the file type bits, so S_IFDIR | 0755 prints as 0755. A directory's size and
  // block count are left out, so the table makes no claim about them.
  if (S_ISDIR(s.mode())) return fmt::format("dir {:04o}", s.mode() & 07777);
  return fmt::format("file {:04o} size={} blocks={}", s.mode() & 07777, s.size(), s.numblks());
}

// Like the other builders here, this makes a closure and calls nothing yet. The arguments are
// captured by value because the table keeps the closure long after the builder returns, and runs
// it again for each implementation.
Op Mkdir(std::string path) {
  return [=](History& run) {
    auto r = run.r.NewNode(path, S_IFDIR | 0755);
    return r ? std::to_string(r->code) : Failed(r);
  };
}

Op Mknod(std::string path) {
  return [=](History& run) {
    // The type bits in the mode are what set this apart from Mkdir; both go through NewNode.
    auto r = run.r.NewNode(path, S_IFREG | 0644);
    return r ? std::to_string(r->code) : Failed(r);
  };
}

// Opens path and remembers its inode (answered as "inode" when there is one).
Op Open(std::string path, bool dir = false) {
  return [=](History& run) {
    auto r = run.r.OpenNode(path, dir);
    if (!r) return Failed(r);
    // A refused open leaves an earlier entry alone. Opening "/d" as a file answers -6, and the
    // later listings of "/d" still use the inode from when it was opened as a directory.
    if (r->code == 0) run.inodes[path] = r->inode;
    // The number differs between implementations, so the text tells just whether there is one. An
    // answer of 0 without an inode gives "0", which does not match the table's "0 inode".
    return std::to_string(r->code) + (r->inode != 0 ? " inode" : "");
  };
}

Op Release(std::string path) {
  return [=](History& run) {
    // The entry stays in the map after the release, so a later row can still name the old inode.
    auto r = run.r.Release(run.inodes[path], false);
    return r ? std::to_string(*r) : Failed(r);
  };
}

Op Stat(std::string path) {
  return [=](History& run) {
    // Inode 0 names no node, so the path has to identify the file here; StatInode does the reverse
    // with an empty path.
    auto r = run.r.GetStat(path, 0);
    if (!r) return Failed(r);
    // If the code is 0 but no attributes came along, the text is a bare "0". The row then fails on
    // its text and no missing value is read.
    return std::to_string(r->code) + (r->code == 0 && r->stat ? " " + Attrs(*r->stat) : "");
  };
}

// The attributes by the inode path was opened as.
Op StatInode(std::string path) {
  return [=](History& run) {
    auto r = run.r.GetStat("", run.inodes[path]);
    if (!r) return Failed(r);
    return std::to_string(r->code) + (r->code == 0 && r->stat ? " " + Attrs(*r->stat) : "");
  };
}

Op Times(std::string path) {
  return [=](History& run) {
    auto r = run.r.GetStat(path, 0);
    if (!r) return Failed(r);
    if (r->code != 0 || !r->stat) return std::to_string(r->code);
    const auto& s = *r->stat;
    // Nanoseconds are padded to nine digits so that the text reads as a decimal fraction: 100
    // seconds and 5 nanoseconds give 100.000000005, where an unpadded 100.5 would look like half a
    // second.
    return fmt::format("atime={}.{:09} mtime={}.{:09}", s.atime().seconds(), s.atime().nanos(), s.mtime().seconds(),
                       s.mtime().nanos());
  };
}

// The flags and the birth and change times.
Op MoreTimes(std::string path) {
  return [=](History& run) {
    auto r = run.r.GetStat(path, 0);
    if (!r) return Failed(r);
    if (r->code != 0 || !r->stat) return std::to_string(r->code);
    const auto& s = *r->stat;
    return fmt::format("flags={} birth={}.{:09} ctime={}.{:09}", s.flags(), s.birthtime().seconds(),
                       s.birthtime().nanos(), s.ctime().seconds(), s.ctime().nanos());
  };
}

Op Statfs() {
  return [](History& run) {
    auto r = run.r.GetStatfs();
    if (!r) return Failed(r);
    // Two checks for two cases: the call may fail, or it may succeed and bring no figures, which
    // reads as "none".
    if (!*r) return std::string("none");
    return fmt::format("bsize={} frsize={} namemax={}", (*r)->bsize(), (*r)->frsize(), (*r)->namemax());
  };
}

Op Write(std::string path, std::vector<FileBlock> blocks) {
  return [=](History& run) {
    // The captured blocks are const inside this lambda, so the call gets a copy of its own.
    // Whatever it does to that copy, the next implementation still sends the table's data.
    std::vector<FileBlock> sent = blocks;
    auto r = run.r.Write(run.inodes[path], sent);
    return r ? std::to_string(*r) : Failed(r);
  };
}

// offset and numBlks count blocks, size counts bytes. Cutting a file to 10 bytes sends block 0
// anew with its 10 bytes, numBlks 1 and size 10; growing it to three blocks sends no data, with
// offset 1, numBlks 3 and size 12288.
Op Truncate(std::string path, uint64_t offset, std::vector<FileBlock> blocks, uint64_t numBlks, uint64_t size) {
  return [=](History& run) {
    std::vector<FileBlock> sent = blocks;
    auto r = run.r.Truncate(run.inodes[path], offset, sent, numBlks, size);
    // The successful result has no code to show, so "ok" stands for it.
    return r ? std::string("ok") : Failed(r);
  };
}

Op Flush(std::string path) {
  return [=](History& run) {
    auto r = run.r.Flush(run.inodes[path]);
    return r ? std::string("ok") : Failed(r);
  };
}

// The range is a first block and a number of blocks. Read("/d/f", 1, 2) covers blocks 1 and 2;
// with a hole at 2 the server answers block 1 alone.
Op Read(std::string path, uint64_t first, uint64_t count) {
  return [=](History& run) {
    auto r = run.r.Read(run.inodes[path], first, count);
    if (!r) return Failed(r);
    std::string out;
    // Each block is printed with its own number, so a hole shows as a gap in the numbers:
    // "0:4096*a 1:'tail' 3:'end'". The blocks are not sorted here, so their order is compared too.
    for (const auto& b : *r) out += fmt::format("{}{}:{}", out.empty() ? "" : " ", b.offset, Data(b.data));
    return "[" + out + "]";
  };
}

Op List(std::string path) {
  return [=](History& run) {
    // Passes the inode remembered for the path as well, so a row that lists a directory belongs
    // after one that opened it.
    auto r = run.r.Readdir(path, run.inodes[path]);
    if (!r) return Failed(r);
    if (r->code != 0) return std::to_string(r->code);
    std::vector<std::string> names;
    for (const auto& n : r->nodes) names.push_back(n.name());
    return "0 " + Names(std::move(names));
  };
}

Op Rename(std::string from, std::string to) {
  return [=](History& run) {
    auto r = run.r.Rename(from, to);
    return r ? std::to_string(*r) : Failed(r);
  };
}

Op Remove(std::string path, bool dir) {
  return [=](History& run) {
    auto r = run.r.RemoveNode(path, dir);
    return r ? std::to_string(*r) : Failed(r);
  };
}

constexpr int32_t kAny = 0, kCreate = 1, kReplace = 2;  // Setxattr's flags as the wire carries them

Op SetX(std::string path, std::string name, std::string value, int32_t flags) {
  return [=](History& run) {
    auto r = run.r.Setxattr(path, name, value, flags);
    return r ? std::to_string(*r) : Failed(r);
  };
}

Op GetX(std::string path, std::string name) {
  return [=](History& run) {
    auto r = run.r.Getxattr(path, name);
    if (!r) return Failed(r);
    // The value is quoted so that an empty one, "0 ''", can be told from a bare code.
    return std::to_string(r->code) + (r->code == 0 ? " '" + r->value + "'" : "");
  };
}

Op ListX(std::string path) {
  return [=](History& run) {
    auto r = run.r.Listxattr(path);
    if (!r) return Failed(r);
    return std::to_string(r->code) + (r->code == 0 ? " " + Names(r->names) : "");
  };
}

Op RemoveX(std::string path, std::string name) {
  return [=](History& run) {
    auto r = run.r.Removexattr(path, name);
    return r ? std::to_string(*r) : Failed(r);
  };
}

// The rows pass permission bits without a type, and a later row checks that "/d" is still a
// directory after being set to 0700.
Op Chmod(std::string path, uint32_t mode) {
  return [=](History& run) {
    auto r = run.r.Chmod(path, mode);
    return r ? std::to_string(r->code) : Failed(r);
  };
}

Op Utimens(std::string path, tovelcli::Instant atime, tovelcli::Instant mtime) {
  return [=](History& run) {
    auto r = run.r.Utimens(path, atime, mtime);
    return r ? std::to_string(r->code) : Failed(r);
  };
}

Op Chflags(std::string path, uint32_t flags) {
  return [=](History& run) {
    auto r = run.r.Chflags(path, flags);
    return r ? std::to_string(r->code) : Failed(r);
  };
}

Op Setcrtime(std::string path, tovelcli::Instant time) {
  return [=](History& run) {
    auto r = run.r.Setcrtime(path, time);
    return r ? std::to_string(r->code) : Failed(r);
  };
}

Op Setchgtime(std::string path, tovelcli::Instant time) {
  return [=](History& run) {
    auto r = run.r.Setchgtime(path, time);
    return r ? std::to_string(r->code) : Failed(r);
  };
}

// ---- the table ----

struct Row {
  // Shown when the row's answer differs, and the one thing in the message that tells which row it
  // was, so it should be distinct enough to find.
  std::string what;
  // 0 means that the row is compared for every implementation, even FakeRemote, which leaves out
  // all the parts. Use it for answers that a remote without state gives as well, such as the "0"
  // of a plain success.
  unsigned needs;  // the Parts its answer depends on, also by way of what the rows above left
  Op op;
  std::string want;  // the server's answer
};

// One full block, as the sizes in the table count them: this and "tail" make 4096 + 4 = 4100
// bytes. With "end" in block 3 the size is 3 * 4096 + 3 = 12291 in 4 blocks, although block 2 was
// not written.
const std::string kFull(4096, 'a');

// Run in order: each row sees what the rows above it did.
const std::vector<Row>& Table() {
  // Adding, moving or dropping a row can change the answers further down. The rows on a removed
  // file's inode, for instance, work because "/s/x" was opened after its directory was renamed to
  // "/s". When a row comes to depend on one above it, its needs must take in the parts that the
  // earlier effect relies on.
  static const std::vector<Row> rows = {
      // Names and types.
      {"make a directory", 0, Mkdir("/d"), "0"},
      {"make a file in it", 0, Mknod("/d/f"), "0"},
      {"make a name that is taken", kPaths, Mkdir("/d"), "-4"},
      {"make under a missing directory", kTree, Mknod("/nope/f"), "-2"},
      {"make under a file", kTree, Mknod("/d/f/x"), "-5"},
      {"open the file", kPaths, Open("/d/f"), "0 inode"},
      {"open the directory", kPaths, Open("/d", true), "0 inode"},
      {"open a missing path", kPaths, Open("/d/missing"), "-2"},
      {"open a directory as a file", kTree, Open("/d"), "-6"},
      {"open a file as a directory", kTree, Open("/d/f", true), "-5"},
      {"stat a new file", kAttrs, Stat("/d/f"), "0 file 0644 size=0 blocks=0"},
      {"stat a new directory", kAttrs, Stat("/d"), "0 dir 0755"},
      {"stat a missing path", kPaths, Stat("/d/missing"), "-2"},

      // Blocks.
      {"write two blocks", 0, Write("/d/f", {{0, kFull}, {1, "tail"}}), "2"},
      {"size after the write", kAttrs, Stat("/d/f"), "0 file 0644 size=4100 blocks=2"},
      {"read them back", kContent, Read("/d/f", 0, 4), "[0:4096*a 1:'tail']"},
      {"write a block past a hole", 0, Write("/d/f", {{3, "end"}}), "1"},
      {"size after the hole", kAttrs, Stat("/d/f"), "0 file 0644 size=12291 blocks=4"},
      {"a read leaves the hole out", kContent, Read("/d/f", 0, 8), "[0:4096*a 1:'tail' 3:'end']"},
      {"read a range from the middle", kContent, Read("/d/f", 1, 2), "[1:'tail']"},
      {"overwrite a block", 0, Write("/d/f", {{1, "TAIL!"}}), "1"},
      {"the overwrite replaced it", kContent, Read("/d/f", 1, 1), "[1:'TAIL!']"},
      {"stat by inode", kAttrs, StatInode("/d/f"), "0 file 0644 size=12291 blocks=4"},
      {"truncate into the first block", 0, Truncate("/d/f", 0, {{0, std::string(10, 'a')}}, 1, 10), "ok"},
      {"size after the truncation", kAttrs, Stat("/d/f"), "0 file 0644 size=10 blocks=1"},
      {"a truncation drops the blocks past it", kContent | kTruncation, Read("/d/f", 0, 8), "[0:10*a]"},
      {"grow by truncation", 0, Truncate("/d/f", 1, {}, 3, 3 * 4096), "ok"},
      {"size after growing", kAttrs, Stat("/d/f"), "0 file 0644 size=12288 blocks=3"},
      {"growing keeps the blocks below", kContent | kTruncation, Read("/d/f", 0, 8), "[0:10*a]"},
      {"write an empty block", kChecks, Write("/d/f", {{1, ""}}), "error: errno=-10008"},
      {"the refused write changed nothing", kContent | kTruncation | kChecks, Read("/d/f", 0, 8), "[0:10*a]"},
      {"flush the file", 0, Flush("/d/f"), "ok"},
      {"release the file", 0, Release("/d/f"), "0"},

      // Listings.
      {"make a second file", 0, Mknod("/d/g"), "0"},
      {"make a subdirectory", 0, Mkdir("/d/sub"), "0"},
      {"make a file in it", 0, Mknod("/d/sub/x"), "0"},
      {"list the directory", kPaths, List("/d"), "0 [f g sub]"},
      {"list a file", kTree, List("/d/f"), "-5"},

      // Renames.
      {"rename a file", 0, Rename("/d/g", "/d/h"), "0"},
      {"the listing shows the new name", kPaths, List("/d"), "0 [f h sub]"},
      {"open the renamed file", kPaths, Open("/d/h"), "0 inode"},
      {"write to it", 0, Write("/d/h", {{0, "hhh"}}), "1"},
      {"rename over an existing file", 0, Rename("/d/h", "/d/f"), "0"},
      {"the replaced name is gone from the listing", kPaths, List("/d"), "0 [f sub]"},
      {"open the name renamed onto", kPaths, Open("/d/f"), "0 inode"},
      {"it holds the moved file's blocks", kContent, Read("/d/f", 0, 8), "[0:'hhh']"},
      {"rename a file onto a non-empty directory", kTree, Rename("/d/f", "/d/sub"), "-6"},
      {"rename a directory onto a file", kTree, Rename("/d/sub", "/d/f"), "-5"},
      {"make a top directory", 0, Mkdir("/e"), "0"},
      {"rename a directory onto a non-empty one", kTree, Rename("/e", "/d/sub"), "-7"},
      {"make an empty directory", 0, Mkdir("/d/empty"), "0"},
      {"rename a directory onto an empty one", kTree, Rename("/e", "/d/empty"), "0"},
      {"the listing after replacing a directory", kPaths, List("/d"), "0 [empty f sub]"},
      {"rename a directory with a file in it", 0, Rename("/d/sub", "/s"), "0"},
      {"the file moved with it", kTree, Open("/s/x"), "0 inode"},
      {"nothing is left at the old place", kTree, Open("/d/sub/x"), "-2"},
      {"rename a missing path", kPaths, Rename("/d/missing", "/d/other"), "-2"},
      {"rename a directory into itself", kTree, Rename("/s", "/s/y"), "-1"},
      {"rename into a missing directory", kTree, Rename("/d/f", "/nope/f"), "-2"},

      // Removals.
      {"remove a non-empty directory", kTree, Remove("/s", true), "-7"},
      {"remove a file as a directory", kTree, Remove("/s/x", true), "-5"},
      {"remove a directory as a file", kTree, Remove("/s", false), "-6"},
      {"remove the file", kTree, Remove("/s/x", false), "0"},
      {"remove the emptied directory", kTree, Remove("/s", true), "0"},
      {"the directory is gone", kPaths, Stat("/s"), "-2"},
      {"remove a missing path", kPaths, Remove("/s", true), "-2"},
      {"write to a removed file's inode", kNodes, Write("/s/x", {{0, "x"}}), "error: errno=-10018"},
      {"truncate a removed file's inode", kNodes, Truncate("/s/x", 0, {}, 0, 0), "error: errno=-10018"},
      {"flush a removed file's inode", kNodes, Flush("/s/x"), "error: errno=-10018"},
      {"release a removed file's inode", kNodes, Release("/s/x"), "-2"},

      // Extended attributes.
      {"make a file for attributes", 0, Mknod("/x"), "0"},
      {"get a missing attribute", kXattrs, GetX("/x", "user.a"), "-8"},
      {"list no attributes", kXattrs, ListX("/x"), "0 []"},
      {"set an attribute", 0, SetX("/x", "user.a", "1", kAny), "0"},
      {"get it", kXattrs, GetX("/x", "user.a"), "0 '1'"},
      {"create one that exists", kXattrs, SetX("/x", "user.a", "2", kCreate), "-4"},
      {"the refused create changed nothing", kXattrs, GetX("/x", "user.a"), "0 '1'"},
      {"replace one that is missing", kXattrs, SetX("/x", "user.b", "2", kReplace), "-8"},
      {"the refused replace made nothing", kXattrs, GetX("/x", "user.b"), "-8"},
      {"replace one that exists", 0, SetX("/x", "user.a", "2", kReplace), "0"},
      {"get the replaced value", kXattrs, GetX("/x", "user.a"), "0 '2'"},
      {"create one that is missing", 0, SetX("/x", "user.b", "3", kCreate), "0"},
      {"set one over an existing value", 0, SetX("/x", "user.b", "4", kAny), "0"},
      {"list both", kXattrs, ListX("/x"), "0 [user.a user.b]"},
      {"remove one", 0, RemoveX("/x", "user.a"), "0"},
      {"remove it again", kXattrs, RemoveX("/x", "user.a"), "-8"},
      {"list the one left", kXattrs, ListX("/x"), "0 [user.b]"},
      {"attributes follow a rename", 0, Rename("/x", "/y"), "0"},
      {"get it under the new name", kXattrs, GetX("/y", "user.b"), "0 '4'"},
      {"set on a missing path", kPaths, SetX("/x", "user.a", "1", kAny), "-2"},
      {"get on a missing path", kPaths, GetX("/x", "user.a"), "-2"},
      {"list on a missing path", kPaths, ListX("/x"), "-2"},
      {"remove on a missing path", kPaths, RemoveX("/x", "user.a"), "-2"},

      // Mode and times.
      {"change a file's mode", 0, Chmod("/y", 0600), "0"},
      {"the mode changed", kAttrs, Stat("/y"), "0 file 0600 size=0 blocks=0"},
      {"change a directory's mode", 0, Chmod("/d", 0700), "0"},
      {"the type stays", kAttrs, Stat("/d"), "0 dir 0700"},
      {"change the mode of a missing path", kPaths, Chmod("/x", 0600), "-2"},
      {"set the times", 0, Utimens("/y", {100, 5}, {200, 7}), "0"},
      {"the times changed", kAttrs, Times("/y"), "atime=100.000000005 mtime=200.000000007"},
      {"set the times of a missing path", kPaths, Utimens("/x", {1, 0}, {1, 0}), "-2"},
      {"set the flags", 0, Chflags("/y", 2), "0"},
      {"set the birth time", 0, Setcrtime("/y", {50, 3}), "0"},
      {"set the change time", 0, Setchgtime("/y", {60, 4}), "0"},
      {"flags, birth and change time as set", kAttrs, MoreTimes("/y"), "flags=2 birth=50.000000003 ctime=60.000000004"},
      {"set the flags of a missing path", kPaths, Chflags("/x", 2), "-2"},
      {"set the birth time of a missing path", kPaths, Setcrtime("/x", {1, 0}), "-2"},
      {"set the change time of a missing path", kPaths, Setchgtime("/x", {1, 0}), "-2"},

      // The volume.
      {"the volume's figures", kStatfs, Statfs(), "bsize=4096 frsize=4096 namemax=255"},
  };
  // The same rows and closures serve each implementation in turn; what a run remembers is in its
  // History, not here.
  return rows;
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Impl. Without
// it, gtest would print the parameter as raw bytes.
void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }

// Needs no members: the parameter is the Impl, and each test makes its own Subject from it.
class RemoteConformance : public ::testing::TestWithParam<Impl> {};

// The whole table is one test because its rows build on each other; split into separate tests,
// they would each start without the history they expect.
TEST_P(RemoteConformance, AnswersAsTheServerDoes) {
  const Impl& impl = GetParam();
  Subject subject = impl.make();
  // Has to be an ASSERT: the next line dereferences the pointer, and without an implementation
  // there is nothing to run.
  ASSERT_NE(subject.ops, nullptr);
  // Starts with no inodes remembered, and is declared after subject so that it is destroyed before
  // it.
  History run{*subject.ops, {}};
  for (const Row& row : Table()) {
    const std::string got = row.op(run);
    // One missing part is enough to exclude a row. Reading after the refused empty block needs 8 |
    // 32 | 128 = 168; MemoryWire leaves out kTruncation, and 168 & 32 is not 0, so the row is run
    // but not compared.
    const bool applies = std::none_of(impl.leavesOut.begin(), impl.leavesOut.end(),
                                      [&](const auto& left) { return (row.needs & left.first) != 0; });
    if (applies) {
      // An EXPECT, so a mismatch does not stop the loop and the remaining rows are still run.
      // After a first mismatch, later ones may simply follow from it.
      EXPECT_EQ(got, row.want) << row.what;
    }
  }
}

// Makes one test per entry of Impls(), with names such as
// Implementations/RemoteConformance.AnswersAsTheServerDoes/Server, so one implementation can be
// picked with a filter. A new entry in Impls() is taken up here without further changes.
INSTANTIATE_TEST_SUITE_P(Implementations, RemoteConformance, ::testing::ValuesIn(Impls()),
                         [](const ::testing::TestParamInfo<Impl>& info) { return info.param.name; });

}  // namespace
}  // namespace vorncli::conformance
