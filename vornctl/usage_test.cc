/*
 * Checks that UsageLines cuts a help text at its first blank line, on made-up texts and on the
 * help of both commands.
 */
#include "vornctl/usage.h"

#include <gtest/gtest.h>

#include "vornctl/help.h"

namespace vornctl {
namespace {

TEST(Usage, IsTheHelpUpToItsFirstBlankLine) {
  EXPECT_EQ(UsageLines("usage: a\nusage: b\n\nmore\n\nyet more\n"), "usage: a\nusage: b\n");
  EXPECT_EQ(UsageLines("usage: only\n"), "usage: only\n");
  EXPECT_EQ(UsageLines(help::kStatusHelp), "usage: vornctl status [--json] [--wait]\n");
  EXPECT_TRUE(UsageLines(help::kKeyHelp).starts_with("usage: vornctl key export FILE"));
  // The leading line break requires the second usage to start a line.
  EXPECT_NE(UsageLines(help::kKeyHelp).find("\nusage: vornctl key import FILE"), std::string_view::npos);
}

}  // namespace
}  // namespace vornctl
