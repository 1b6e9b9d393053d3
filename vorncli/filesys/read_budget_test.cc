// The read caches of all open files share one memory bound.
#include "vorncli/filesys/read_budget.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "vorncli/filesys/testing/server_file.h"

namespace vorncli::filesys::testing {
namespace {

using ::testing::IsEmpty;

constexpr uint64_t kOther = 8;  // the second file, "/g", with the same bytes as "/f"
inline const std::string kOtherPath = "/g";

FileSysOptions withBudget(size_t blocks) {
  FileSysOptions options = withoutIdlePusher();
  options.readCacheBlocks = blocks;
  return options;
}

class ReadBudgetTest : public ContentTest {
 protected:
  explicit ReadBudgetTest(size_t blocks = 64) : ContentTest(withBudget(blocks)) {
    remote.onOpenNode = [](const std::string& path, bool) {
      return tovelcli::OpenReply{0, path == kOtherPath ? kOther : kInode};
    };
  }

  void openOther() { ASSERT_EQ(fs.Open(kOtherPath, 0), std::make_pair(0, kOther)); }

  // Reads n blocks from block at of the given file.
  void readOf(const std::string& path, uint64_t inode, uint64_t at, uint64_t n) {
    std::string buf(n * kBlockSize, '\0');
    ASSERT_EQ(fs.Read(path, buf, static_cast<int64_t>(at * kBlockSize), inode), int(n * kBlockSize));
    ASSERT_EQ(buf, patternBytes(at * kBlockSize, n * kBlockSize));
  }

  file_t& recordOf(uint64_t inode) { return *fs.getFile(inode).first; }

  // The blocks [from, to) that the file's read cache holds, in order.
  static std::vector<uint64_t> held(file_t& f, uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t b = from; b < to; ++b)
      if (f.rdBuf.Contains(b)) out.push_back(b);
    return out;
  }

  static std::vector<uint64_t> range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> out;
    for (uint64_t b = from; b < to; ++b) out.push_back(b);
    return out;
  }
};

// Budget 64 blocks, two open files, so a share of 32 each.
TEST_F(ReadBudgetTest, AReadEvictsAcrossFilesDownToTheirShares) {
  server.fill(100 * kBlockSize);
  openFile();
  openOther();
  file_t& f = recordOf(kInode);
  file_t& g = recordOf(kOther);

  readOf(kPath, kInode, 0, 64);  // under the limit: all kept
  EXPECT_EQ(f.rdBuf.Size(), 64u);

  // g's 20 blocks are within its share; f gives up its 20 least recently used.
  readOf(kOtherPath, kOther, 0, 20);
  EXPECT_EQ(g.rdBuf.Size(), 20u);
  EXPECT_EQ(held(f, 0, 100), range(20, 64));
  EXPECT_EQ(fs.ReadCacheHeld(), 64u);

  // g past its share: both end at their share.
  readOf(kOtherPath, kOther, 20, 30);
  EXPECT_EQ(g.rdBuf.Size(), 32u);
  EXPECT_EQ(f.rdBuf.Size(), 32u);
  EXPECT_EQ(held(f, 0, 100), range(32, 64));
  EXPECT_EQ(fs.ReadCacheHeld(), 64u);

  // The blocks of a closed file leave the total.
  EXPECT_EQ(fs.Release(kOtherPath, kOther), 0);
  EXPECT_EQ(fs.ReadCacheHeld(), 32u);
}

// A file whose lock is busy keeps its blocks for now and settles at its own
// next read; the reader neither waits for it nor fails.
TEST_F(ReadBudgetTest, ABusyFileIsSkippedAndSettlesLater) {
  server.fill(100 * kBlockSize);
  openFile();
  openOther();
  readOf(kPath, kInode, 0, 64);

  std::promise<void> locked, done;
  std::thread holder([&] {
    auto lock = FileSys::sync(recordOf(kInode));
    locked.set_value();
    done.get_future().wait();
  });
  locked.get_future().wait();
  readOf(kOtherPath, kOther, 0, 20);
  EXPECT_EQ(recordOf(kInode).rdBuf.Size(), 64u);
  EXPECT_EQ(fs.ReadCacheHeld(), 84u);
  done.set_value();
  holder.join();

  readOf(kPath, kInode, 0, 1);  // a cached block: no request, but the read settles
  EXPECT_EQ(recordOf(kInode).rdBuf.Size(), 44u);
  EXPECT_EQ(fs.ReadCacheHeld(), 64u);
}

class LargeReadBudgetTest : public ReadBudgetTest {
 protected:
  LargeReadBudgetTest() : ReadBudgetTest(ReadBudget::kDefaultBlocks) {}
};

// One open file alone may keep far more than 512 blocks: a whole re-read of
// 1000 blocks asks the server nothing.
TEST_F(LargeReadBudgetTest, AFileAloneKeepsMoreThanFiveHundredTwelveBlocks) {
  server.fill(1000 * kBlockSize);
  openFile();
  for (uint64_t at = 0; at < 1000; at += 32) readOf(kPath, kInode, at, std::min<uint64_t>(32, 1000 - at));
  EXPECT_EQ(recordOf(kInode).rdBuf.Size(), 1000u);
  remote.ClearCalls();
  for (uint64_t at = 0; at < 1000; at += 100) readOf(kPath, kInode, at, 100);
  EXPECT_THAT(calls(), IsEmpty());
}

class TinyReadBudgetTest : public ReadBudgetTest {
 protected:
  TinyReadBudgetTest() : ReadBudgetTest(0) {}
};

// A budget smaller than a window still answers every read with its bytes.
TEST_F(TinyReadBudgetTest, ReadsStillAnswerTheirBytes) {
  server.fill(600 * kBlockSize);
  openFile();
  for (uint64_t at = 0; at < 600; at += 50) readOf(kPath, kInode, at, 50);
  readOf(kPath, kInode, 0, 300);
  EXPECT_LE(fs.ReadCacheHeld(), 1u);
}

}  // namespace
}  // namespace vorncli::filesys::testing
