/*
 * Exercises the process logger from the outside, by capturing what reaches file descriptor 2 and
 * matching the text. The first test makes the one-way change from the date prefix to the source
 * prefix. The threaded test accepts either prefix, so it holds whether or not that change has
 * already happened in the process. The fatal path ends the process, so it runs as a death test.
 */
#include "tovellib/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tovellib/testing/stderr_capture.h"

namespace tovel::log {
namespace {

using tovel::testing::StderrCapture;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The format switch is one-way for the whole process, so both prefixes are
// checked in one test, in order.
TEST(Log, DatePrefixThenSourcePrefix) {
  StderrCapture before;
  VLOG("connect {}: {}", "srv", "refused");
  VLOG("ends with newline\n");
  std::string early = before.Take();
  auto lines = Lines(early);
  ASSERT_EQ(lines.size(), 2u) << early;
  static const std::regex date(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, date)) << lines[0];
  EXPECT_EQ(m[1], "connect srv: refused");
  ASSERT_TRUE(std::regex_match(lines[1], m, date)) << lines[1];
  EXPECT_EQ(m[1], "ends with newline");  // not doubled

  SwitchToSourceFormat();
  StderrCapture after;
  // __LINE__ must stay on the same source line as the VLOG, or the expected number no longer
  // matches the one in the prefix.
  VLOG("hello {}", 42); int line = __LINE__;
  EXPECT_EQ(after.Take(), fmt::format("log_test.cc:{}: hello 42\n", line));
}

TEST(Log, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  StderrCapture cap;
  {
    // The inner scope makes the jthreads join in their destructors before Take() restores
    // descriptor 2, so every line is written while the capture is active.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) VLOG("t{} {} {}", t, i, std::string(300, char('a' + t)));
      });
    }
  }
  auto lines = Lines(cap.Take());
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  // The line count alone would miss one line lost and another doubled; distinct thread/index pairs
  // catch that.
  std::set<std::string> seen;
  static const std::regex whole(R"(^(?:\d{4}/\d\d/\d\d \d\d:\d\d:\d\d |log_test\.cc:\d+: )t(\d) (\d+) ([a-h]{300})$)");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, whole)) << l.substr(0, 80);
    // The pattern accepts any mix of a to h, so this comparison is what shows text of two threads
    // mixed: thread 2 must have written 300 times "c".
    EXPECT_EQ(m[3].str(), std::string(300, char('a' + std::stoi(m[1]))));
    seen.insert(m[1].str() + "/" + m[2].str());
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

TEST(LogDeathTest, FatalLogsOneLineAndExits1) {
  EXPECT_EXIT(VFATAL("cannot open {}", "db"), ::testing::ExitedWithCode(1), "cannot open db\n$");
}

}  // namespace
}  // namespace tovel::log
