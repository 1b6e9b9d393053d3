/*
 * Checks the text of a status report at three levels: the escaping of single strings, the rounding
 * of byte counts, and a whole report built by hand. The report test looks for fragments rather
 * than full lines, so the order of lines may change without breaking it. Its expected time depends
 * on TZ, which that test sets for the whole process.
 */
#include "vornctl/status_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace vornctl {
namespace {

using vorncli::status::StatusReport;

TEST(StatusText, EscapedForTerminalKeepsTerminalsSafe) {
  struct Case {
    std::string in;
    std::string out;
  };
  // c2 9b is well-formed UTF-8 yet escaped as a control character, while e9 before "t" and at the
  // end starts a sequence that is cut off and thus invalid.
  const Case cases[] = {
      {"/plain name", "/plain name"},
      {"/日本語/ü", "/日本語/ü"},
      {"/a\\b", "/a\\\\b"},
      {"/line\nbreak\tx", "/line\\nbreak\\tx"},
      {"/\x1b]0;title\x07", "/\\x1b]0;title\\x07"},
      {"/c1-\xc2\x9b", "/c1-\\xc2\\x9b"},  // CSI as a C1 control character
      {"/latin1-\xe9t\xe9", "/latin1-\\xe9t\\xe9"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapedForTerminal(c.in), c.out) << c.out;
}

// The values sit on the edges: 1023 is the last plain byte count, 1024 the first with a decimal,
// and UINT64_MAX ends at the last unit.
TEST(StatusText, HumanBytes) {
  EXPECT_EQ(HumanBytes(0), "0 B");
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1024), "1.0 KiB");
  EXPECT_EQ(HumanBytes(1536 * 1024), "1.5 MiB");
  EXPECT_EQ(HumanBytes(uint64_t{200} << 30), "200.0 GiB");
  EXPECT_EQ(HumanBytes(UINT64_MAX), "16.0 EiB");
}

TEST(StatusText, ShowsEveryPart) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  StatusReport r;
  r.connection = {"connected", "localhost:9443", "a@example.org", 7, 1765850400, 2};
  r.files.push_back({"/big.bin", 12, 8192, 4096, 1, ""});
  r.files.push_back({"/q\nuota", 13, 4096, 0, 0, "Disk quota exceeded"});
  r.cache = {1 << 20, 12288};
  const std::string text = StatusText(r);
  for (const char* part : {"localhost:9443, connected since 2025-12-16 02:00:00 UTC (2 reconnects)",
                           "a@example.org (id 7)", "open files   2", "/big.bin ", "8.0 KiB not yet pushed",
                           "4.0 KiB in 1 push in flight", "/q\\nuota", "the last push failed: Disk quota exceeded",
                           "1.0 MiB on disk, 12.0 KiB saved", "16.0 KiB not yet on the server"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(text.back(), '\n');

  // With no files nothing is pending, which switches the last line to its other wording.
  r.files.clear();
  r.connection.state = "disconnected";
  const std::string idle = StatusText(r);
  EXPECT_NE(idle.find("connection lost, connecting again (2 reconnects)"), std::string::npos) << idle;
  EXPECT_NE(idle.find("everything written has reached the server"), std::string::npos) << idle;
}

}  // namespace
}  // namespace vornctl
