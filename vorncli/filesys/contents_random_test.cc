// Seeded random operations on one file through FileSys and on a local reference
// string; every read and the server's final bytes must equal the reference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "vorncli/filesys/testing/server_file.h"

namespace vorncli::filesys::testing {
namespace {

class RandomContentsTest : public ContentTest {
 protected:
  static std::string last(const std::vector<std::string>& log) {
    std::string out = "last operations:";
    // Starts at most 12 entries from the end: 30 entries start at index 18. The size check keeps
    // the unsigned subtraction from wrapping when fewer are logged.
    for (size_t i = log.size() > 12 ? log.size() - 12 : 0; i < log.size(); ++i) out += "\n  " + log[i];
    return out;
  }
};

TEST_F(RandomContentsTest, MatchesAReferenceFile) {
  const char* env = std::getenv("VORN_RANDOM_SEED");
  const uint64_t seed = env ? std::strtoull(env, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed << " (rerun with VORN_RANDOM_SEED=" << seed << ")");
  std::mt19937_64 rng(seed);
  // Both bounds are inclusive, and lo must not exceed hi.
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  // Offsets cluster around block edges, where the cases differ.
  auto offset = [&]() -> uint64_t {
    const uint64_t block = pick(0, 40);
    switch (pick(0, 3)) {
      case 0: return block * kBlockSize;
      case 1: return block * kBlockSize + pick(0, 2);
      // Lands one or two bytes before a block edge: block 1 gives 4095 or 4094. The min keeps
      // block 0 at offset 0 instead of wrapping below it.
      case 2: return block * kBlockSize - std::min<uint64_t>(block * kBlockSize, pick(1, 2));
      default: return pick(0, 41 * kBlockSize);
    }
  };
  auto length = [&]() -> uint64_t {
    switch (pick(0, 3)) {
      case 0: return pick(1, 16);
      case 1: return kBlockSize * pick(1, 3);
      case 2: return pick(1, 3 * kBlockSize);
      default: return pick(1, 40 * kBlockSize);
    }
  };

  std::string ref;
  std::vector<std::string> log;  // the operations so far, shown on failure
  openFile();
  int opened = 1;
  for (int op = 0; op < 4000; ++op) {
    SCOPED_TRACE(::testing::Message() << "operation " << op);
    switch (pick(0, 9)) {
      case 0:
      case 1:
      case 2: {
        const uint64_t at = offset(), n = length();
        std::string data(n, '\0');
        // Written bytes are never 0, so a 0 in the reference always comes from a gap or an
        // extension, and a lost write cannot pass for correct data.
        for (auto& ch : data) ch = static_cast<char>(pick(1, 255));
        log.push_back(fmt::format("write {} at {}", n, at));
        ASSERT_EQ(write(static_cast<int64_t>(at), data), static_cast<int>(n));
        // A write past the end leaves a gap of zeros: with 10 bytes, writing 5 at 20 gives 25
        // bytes, of which 10 to 19 are 0.
        if (ref.size() < at + n) ref.resize(at + n, '\0');
        ref.replace(at, n, data);
        break;
      }
      case 3:
      case 4:
      case 5: {
        const uint64_t at = offset(), n = length();
        int got = 0;
        const std::string bytes = read(static_cast<int64_t>(at), n, &got);
        ASSERT_GE(got, 0);
        // substr cuts n at the end of the string but throws when at lies beyond it, hence the
        // check; a read there must return nothing.
        const std::string want = at < ref.size() ? ref.substr(at, n) : std::string();
        log.push_back(fmt::format("read {} at {}", n, at));
        ASSERT_EQ(bytes, want) << last(log);
        break;
      }
      case 6: {
        // Sizes reach 45 blocks while offsets stop at 41, so truncation also grows the file;
        // resize then adds zeros, as the file must.
        const uint64_t size = pick(0, 1) ? offset() : pick(0, 45 * kBlockSize);
        const uint64_t fh = pick(0, 1) ? kInode : tovel::kNoInode;
        log.push_back(fmt::format("truncate to {} {}", size, fh == kInode ? "by handle" : "by path"));
        ASSERT_EQ(fs.Truncate(kPath, static_cast<int64_t>(size), fh), 0);
        ref.resize(size, '\0');
        break;
      }
      case 7:
        log.push_back("flush");
        ASSERT_EQ(fs.Flush(kPath, kInode), 0);
        break;
      case 8:  // let the buffer become overdue
        log.push_back("overdue");
        // wrBufDead compares now > wrBufDeadline, so a deadline one millisecond back makes pending
        // blocks overdue without waiting out kPushDelay.
        record()->wrBufDeadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
        break;
      default:  // another opening comes or goes; the last one is replaced by a fresh open
        // opened mirrors the record's opencnt. A plain release happens only above 1, so the record
        // survives it and later operations still have an open file.
        if (opened > 1 && pick(0, 1)) {
          log.push_back("release");
          ASSERT_EQ(fs.Release(kPath, kInode), 0);
          --opened;
        } else if (opened == 1 && pick(0, 1)) {
          log.push_back("close and reopen");
          // The flush has to come first: dropUnsent discards blocks still buffered when the last
          // opening goes, unless HoldUnsent was called, and the server would then differ from ref.
          ASSERT_EQ(fs.Flush(kPath, kInode), 0);
          ASSERT_EQ(fs.Release(kPath, kInode), 0);
          // The record must have left the table, so that the next open starts with an empty read
          // cache and write buffer. opened stays 1.
          ASSERT_FALSE(fs.getFile(kInode).second);
          ASSERT_EQ(fs.Open(kPath, 0).first, 0);
        } else {
          log.push_back("open");
          ASSERT_EQ(fs.Open(kPath, 0).first, 0);
          ++opened;
        }
        break;
    }
    // The record's size has to follow every operation at once, even while the written blocks are
    // still waiting to be pushed.
    ASSERT_EQ(record()->size, ref.size()) << last(log);
  }
  // Pushes what is still buffered; before that the server may lack the latest writes.
  ASSERT_EQ(fs.Flush(kPath, kInode), 0);
  EXPECT_EQ(server.size, ref.size());
  // Compared as a bool, since EXPECT_EQ would print both contents on a mismatch, which can be
  // hundreds of kilobytes.
  EXPECT_TRUE(server.contents() == ref);
}

}  // namespace
}  // namespace vorncli::filesys::testing
