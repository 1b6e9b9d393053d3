// The usage lines of a command, taken from its generated help (help.h, made
// from the manual page) so that they cannot drift apart.
#pragma once

#include <cstdio>
#include <string_view>

namespace vornctl {

// The lines of help up to its first blank line, each with its line break.
inline std::string_view UsageLines(std::string_view help) {
  const size_t blank = help.find("\n\n");
  return blank == std::string_view::npos ? help : help.substr(0, blank + 1);
}

// Prints the usage lines of help to standard error; returns the exit status
// of a wrong call (2).
inline int UsageError(std::string_view help) {
  const std::string_view lines = UsageLines(help);
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  return 2;
}

}  // namespace vornctl
