// The one process logger: whole lines on standard error, serialised across threads.
//
// Until SwitchToSourceFormat() runs, a line starts with the local date and time
// ("2006/01/02 15:04:05 "); afterwards with the source file's base name and line
// ("codec.cc:42: "). The switch happens once, when the main flow starts.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tovel::log {

void SwitchToSourceFormat();
void Write(std::string_view file, int line, std::string_view msg);
[[noreturn]] void Fatal(std::string_view file, int line, std::string_view msg);
// A function Fatal runs once, after the line is written and before the process
// ends (the client uses it to detach its mount so that no dead volume is left
// behind). Set once at start-up; null to clear.
void SetFatalHook(void (*hook)());

constexpr std::string_view BaseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace tovel::log

#define VLOG(...) ::tovel::log::Write(::tovel::log::BaseName(__FILE__), __LINE__, ::fmt::format(__VA_ARGS__))
// Logs one line and ends the process with status 1 at once: nothing is cleaned up.
#define VFATAL(...) ::tovel::log::Fatal(::tovel::log::BaseName(__FILE__), __LINE__, ::fmt::format(__VA_ARGS__))
