// Trace lines of the file-contents operations: names, arguments and results.
#include <gtest/gtest.h>

#include <regex>

#include "tovellib/trace.h"
#include "vorncli/filesys/testing/server_file.h"

namespace vorncli::filesys::testing {
namespace {

class ContentTraceTest : public ContentTest {
 protected:
  void SetUp() override { tovel::trace::SetPattern("*/filesys.(*FileSys).*"); }
  void TearDown() override { tovel::trace::SetPattern(""); }

  // Runs body and answers the trace lines it logged, without their elapsed times.
  template <class F>
  std::vector<std::string> traced(F body) {
    ::testing::internal::CaptureStderr();
    // Stderr is captured only while body runs, so the operations under test must be called inside
    // it; what fill() or other set-up logs beforehand never reaches the result.
    body();
    std::string text = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> out;
    // A line counts only if a bracketed prefix precedes the FileSys name. The capture group starts
    // after that prefix, so its varying text is not compared, and lines from other sources are
    // dropped.
    static const std::regex line(R"(\[[^\]]+\] (vorncli/filesys\.\(\*FileSys\)\..*))");
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      // A last line without a newline runs to the end of the text; at then becomes size + 1, which
      // ends the loop.
      if (end == std::string::npos) end = text.size();
      std::smatch m;
      std::string one = text.substr(at, end - at);
      if (std::regex_search(one, m, line)) out.push_back(m[1]);
      at = end + 1;
    }
    return out;
  }
};

TEST_F(ContentTraceTest, EveryOperationLogsItsArgumentsAndResults) {
  server.fill(5000);
  auto lines = traced([&] {
    fs.Open(kPath, 0);
    std::string buf(4096, '\0');
    // The file has 5000 bytes, so a read from 4096 gets 5000 - 4096 = 904 of the 4096 bytes asked
    // for.
    fs.Read(kPath, buf, 4096, kInode);
    fs.Write(kPath, std::string("abc"), 5000, kInode);
    fs.Flush(kPath, kInode);
    fs.Fsync(kPath, true, kInode);
    fs.Truncate(kPath, 100, kInode);
    // Without a handle the argument is traced as 0xffffffffffffffff, yet the result still names
    // inode 0x7.
    fs.Truncate(kPath, 10, tovel::kNoInode);
    fs.Release(kPath, kInode);
    // The only opening was released on the line before, so this read is expected to fail with -5
    // rather than return bytes.
    fs.Read(kPath, buf, 0, kInode);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(vorncli/filesys.(*FileSys).Open("/f", 0) = (0, 0x7))",
                       R"(vorncli/filesys.(*FileSys).Read("/f", 4096, 0x7) = 904)",
                       R"(vorncli/filesys.(*FileSys).Write("/f", 5000, 0x7) = 3)",
                       R"(vorncli/filesys.(*FileSys).Flush("/f", 0x7) = 0)",
                       R"(vorncli/filesys.(*FileSys).Fsync("/f", true, 0x7) = 0)",
                       R"(vorncli/filesys.(*FileSys).Truncate("/f", 100, 0x7) = (0, 0x7))",
                       R"(vorncli/filesys.(*FileSys).Truncate("/f", 10, 0xffffffffffffffff) = (0, 0x7))",
                       R"(vorncli/filesys.(*FileSys).Release("/f", 0x7) = 0)",
                       R"(vorncli/filesys.(*FileSys).Read("/f", 0, 0x7) = -5)",
                   }));
}

TEST_F(ContentTraceTest, APatternForOneOperationSelectsOnlyIt) {
  // Replaces the wider pattern from SetUp: Open still runs inside the traced body but must leave
  // no line.
  tovel::trace::SetPattern("*/filesys.(*FileSys).Read");
  server.fill(10);
  auto lines = traced([&] {
    fs.Open(kPath, 0);
    std::string buf(100, '\0');
    fs.Read(kPath, buf, 0, kInode);
  });
  EXPECT_EQ(lines, (std::vector<std::string>{R"(vorncli/filesys.(*FileSys).Read("/f", 0, 0x7) = 10)"}));
}

}  // namespace
}  // namespace vorncli::filesys::testing
