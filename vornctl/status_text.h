// The text form of a status report, as `vornctl status` prints it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorncli/status/report.h"

namespace vornctl {

// Several lines, each ending in a line break. Times are local.
std::string StatusText(const vorncli::status::StatusReport& report);

// "512 B", "4.0 KiB", "1.5 MiB" ...
std::string HumanBytes(uint64_t n);

// A path fit for a terminal: valid UTF-8 stays, a backslash doubles, and
// control characters and bytes of invalid UTF-8 become \n, \t or \xNN.
std::string EscapedForTerminal(std::string_view bytes);

}  // namespace vornctl
