// Read-ahead: the policy on its own, and the requests the read path sends
// through it against the fake remote.
#include "vorncli/filesys/readahead.h"

#include <gtest/gtest.h>

#include <optional>

#include "vorncli/filesys/testing/server_file.h"

namespace vorncli::filesys::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One read: its blocks, the miss, the room to the file's end, the count wanted.
struct Step {
  uint64_t first, last, miss, room, want;
};

TEST(ReadAheadPolicy, Steps) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a first read takes its own blocks", {{5, 7, 5, 0, 3}}},
      {"a miss inside a read takes the rest of it", {{5, 9, 7, 0, 3}}},
      {"one-block reads grow from the first window", {{0, 0, 0, 0, 1}, {1, 1, 1, 0, 8}, {9, 9, 9, 0, 16}}},
      {"a continuing read larger than the window takes its own blocks",
       {{0, 0, 0, 0, 1}, {1, 40, 1, 0, 40}, {41, 41, 41, 0, 80}}},
      {"a read inside the last window continues the stream", {{0, 0, 0, 0, 1}, {1, 1, 1, 0, 8}, {4, 4, 9, 0, 16}}},
      {"a read at the window's end continues the stream",
       {{0, 0, 0, 0, 1}, {1, 1, 1, 0, 8}, {2, 2, 2, 0, 16}, {18, 18, 18, 0, 32}}},
      {"a seek takes its own blocks again", {{0, 0, 0, 0, 1}, {1, 1, 1, 0, 8}, {500, 500, 500, 0, 1}}},
      {"a read far backwards is a seek", {{1000, 1000, 1000, 0, 1}, {1001, 1001, 1001, 0, 8}, {50, 51, 50, 0, 2}}},
      // Parallel reads of one reader reach the file lock in any order.
      {"a read a little behind continues the stream",
       {{1000, 1000, 1000, 0, 1}, {1001, 1001, 1001, 0, 8}, {800, 801, 800, 0, 16}}},
      {"the window stops at the maximum",
       {{0, 0, 0, 0, 1}, {1, 1, 1, 0, 8}, {9, 9, 9, 0, 16}, {25, 25, 25, 0, 32}, {57, 57, 57, 0, 64},
        {121, 121, 121, 0, 128}, {249, 249, 249, 0, 256}, {505, 505, 505, 0, 256}}},
      {"a read longer than the maximum is fetched in pieces", {{0, 999, 0, 0, 256}, {0, 999, 256, 0, 256}}},
      {"the file's end bounds a fetch", {{0, 0, 0, 0, 1}, {1, 1, 1, 3, 3}}},
      {"the last block of the index space", {{UINT64_MAX, UINT64_MAX, UINT64_MAX, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAhead ra;
    for (size_t n = 0; n < c.steps.size(); ++n) {
      const Step& s = c.steps[n];
      SCOPED_TRACE(::testing::Message() << "step " << n);
      // A step repeating the previous read's blocks is a second miss of that read.
      if (n == 0 || s.first != c.steps[n - 1].first || s.last != c.steps[n - 1].last) ra.Begin(s.first, s.last);
      EXPECT_EQ(ra.Fetch(s.miss, s.room), s.want);
    }
  }
}

// The windows sent ahead after each read. A step: the read's blocks, the
// miss it fetched itself (none: all cached), the windows it sends ahead.
TEST(ReadAheadPolicy, WindowsAhead) {
  using Span = ReadAhead::Span;
  struct Read {
    uint64_t first, last;
    std::optional<uint64_t> miss;
    std::vector<Span> ahead;
  };
  struct Case {
    const char* name;
    uint64_t end, windows, most;
    std::vector<Read> reads;
  };
  const Case cases[] = {
      {"a first read sends nothing ahead", 1000, 4, 1000, {{0, 0, 0, {}}}},
      {"a continuing read keeps four windows ahead, growing with each read",
       1000,
       4,
       1000,
       {{0, 0, 0, {}},
        {1, 1, 1, {{9, 16}, {25, 16}, {41, 16}}},  // its own miss fetched [1, 9)
        {2, 2, {}, {{57, 32}, {89, 32}}},
        {3, 3, {}, {{121, 64}, {185, 64}}}}},
      {"whole windows only, but for the file's last", 30, 4, 1000, {{0, 0, 0, {}}, {1, 1, 1, {{9, 16}, {25, 5}}}}},
      {"the read cache's room bounds what lies ahead",
       1000,
       4,
       40,
       {{0, 0, 0, {}}, {1, 1, 1, {{9, 16}, {25, 16}}}, {2, 2, {}, {}}, {33, 33, {}, {{41, 32}}}}},
      {"two windows", 1000, 2, 1000, {{0, 0, 0, {}}, {1, 1, 1, {{9, 16}}}, {2, 2, {}, {{25, 32}}}}},
      {"none when turned off", 1000, 0, 1000, {{0, 0, 0, {}}, {1, 1, 1, {}}}},
      {"a seek stops them", 1000, 4, 1000, {{0, 0, 0, {}}, {1, 1, 1, {{9, 16}, {25, 16}, {41, 16}}}, {500, 500, 500, {}}}},
      {"a stream that went past the file's end", 10, 4, 1000, {{0, 0, 0, {}}, {1, 9, 1, {}}, {10, 10, {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadAhead ra;
    for (const Read& r : c.reads) {
      SCOPED_TRACE(::testing::Message() << "read of " << r.first << " to " << r.last);
      ra.Begin(r.first, r.last);
      if (r.miss) ra.Fetch(*r.miss, c.end - *r.miss);
      std::vector<Span> sent;
      while (auto span = ra.Ahead(c.end, c.windows, c.most)) {
        sent.push_back(*span);
        ASSERT_LE(sent.size(), 100u);
      }
      EXPECT_EQ(sent.size(), r.ahead.size());
      for (size_t n = 0; n < std::min(sent.size(), r.ahead.size()); ++n) {
        EXPECT_EQ(sent[n].first, r.ahead[n].first) << "window " << n;
        EXPECT_EQ(sent[n].count, r.ahead[n].count) << "window " << n;
      }
    }
  }
}

// The fetches a read miss makes itself, without windows in the background.
class ReadAheadTest : public ContentTest {
 protected:
  static FileSysOptions missesOnly() {
    FileSysOptions options = withoutIdlePusher();
    options.readAheadWindows = 0;
    return options;
  }
  ReadAheadTest() : ContentTest(missesOnly()) {}

  // Reads one block at each of the given block indices; answers the reads' requests.
  std::vector<std::string> readBlocks(const std::vector<uint64_t>& at) {
    remote.ClearCalls();
    for (uint64_t b : at) {
      EXPECT_EQ(read(b * kBlockSize, kBlockSize), patternBytes(b * kBlockSize, kBlockSize)) << "block " << b;
    }
    return calls();
  }
};

TEST_F(ReadAheadTest, RandomReadsFetchExactlyTheirBlocks) {
  server.fill(1000 * kBlockSize);
  openFile();
  EXPECT_THAT(readBlocks({700, 3, 412}), ElementsAre("CachedRead 7 700 1", "CachedRead 7 3 1", "CachedRead 7 412 1"));
  // A read of 4 KiB that straddles two blocks fetches both.
  remote.ClearCalls();
  EXPECT_EQ(read(900 * kBlockSize + 10, kBlockSize), patternBytes(900 * kBlockSize + 10, kBlockSize));
  EXPECT_THAT(calls(), ElementsAre("CachedRead 7 900 2"));
}

TEST_F(ReadAheadTest, ASequentialStreamGrowsItsWindowAndASeekResetsIt) {
  server.fill(2000 * kBlockSize);
  openFile();
  std::vector<uint64_t> stream(1000);
  for (uint64_t b = 0; b < stream.size(); ++b) stream[b] = b;
  EXPECT_THAT(readBlocks(stream),
              ElementsAre("CachedRead 7 0 1", "CachedRead 7 1 8", "CachedRead 7 9 16", "CachedRead 7 25 32",
                          "CachedRead 7 57 64", "CachedRead 7 121 128", "CachedRead 7 249 256",
                          "CachedRead 7 505 256", "CachedRead 7 761 256"));

  // A seek: the next read takes its own block; the stream from there grows again.
  EXPECT_THAT(readBlocks({1500, 1501, 1502, 1509, 1510}),
              ElementsAre("CachedRead 7 1500 1", "CachedRead 7 1501 8", "CachedRead 7 1509 16"));
}

// A stream that meets blocks it cached before goes on growing past them.
TEST_F(ReadAheadTest, CachedBlocksDoNotBreakTheStream) {
  server.fill(100 * kBlockSize);
  openFile();
  ASSERT_THAT(readBlocks({0, 1}), ElementsAre("CachedRead 7 0 1", "CachedRead 7 1 8"));
  EXPECT_THAT(readBlocks({0, 1, 2, 8}), IsEmpty());
  EXPECT_THAT(readBlocks({9}), ElementsAre("CachedRead 7 9 16"));
}

// A write's partial block still costs a one-block Read, and leaves the
// stream of the reads as it was.
TEST_F(ReadAheadTest, PartialWritesFetchOneBlockOutsideTheStream) {
  server.fill(100 * kBlockSize);
  openFile();
  neverOverdue();
  ASSERT_THAT(readBlocks({0, 1}), ElementsAre("CachedRead 7 0 1", "CachedRead 7 1 8"));
  remote.ClearCalls();
  ASSERT_EQ(write(50 * kBlockSize + 3, "x"), 1);
  EXPECT_THAT(calls(), ElementsAre("Read 7 50 1"));
  EXPECT_THAT(readBlocks({9}), ElementsAre("CachedRead 7 9 16"));
}

}  // namespace
}  // namespace vorncli::filesys::testing
