/*
 * Turns a status report into the text shown to a user. StatusText puts it together from the top
 * down: connection, account if there is one, a line for each open file, block cache, and what is
 * still to push. Server, account, path and error strings go through EscapedForTerminal, and byte
 * counts through HumanBytes. Nothing is kept between calls.
 */
#include "vornctl/status_text.h"

#include <time.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "tovellib/utf8.h"

namespace vornctl {
namespace {

using vorncli::status::FileFigures;
using vorncli::status::StatusReport;

std::string localTime(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  // A time the C library cannot convert is shown as "@" and its raw seconds.
  if (::localtime_r(&t, &local) == nullptr) return fmt::format("@{}", unixSeconds);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %Z", &local);
  return std::string(buf, n);
}

std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string connectionLine(const StatusReport& r) {
  const auto& c = r.connection;
  std::string line = fmt::format("server       {}, ", EscapedForTerminal(c.server));
  if (c.state == "connected") {
    line += fmt::format("connected since {}", localTime(c.connectedSince));
  } else if (c.state == "disconnected") {
    line += "connection lost, connecting again";
  } else {
    line += "connecting";
  }
  return line + fmt::format(" ({})\n", plural(c.reconnects, "reconnect", "reconnects"));
}

std::string fileLine(const FileFigures& f, size_t width) {
  std::string line = fmt::format("  {:<{}}  {} not yet pushed", EscapedForTerminal(f.path), width, HumanBytes(f.pendingBytes));
  if (f.pushesInFlight > 0 || f.inFlightBytes > 0) {
    line += fmt::format(", {} in {} in flight", HumanBytes(f.inFlightBytes),
                        plural(f.pushesInFlight, "push", "pushes"));
  }
  if (!f.error.empty()) line += fmt::format("; the last push failed: {}", EscapedForTerminal(f.error));
  return line + "\n";
}

}  // namespace

std::string HumanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n) / 1024;
  size_t unit = 0;
  // 1536 * 1024 bytes start as 1536 KiB and take one turn to 1.5 MiB. The second condition stops
  // at the last unit, where the largest uint64_t shows as 16.0 EiB.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string EscapedForTerminal(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      // C1 control characters (U+0080..U+009F) can steer a terminal too.
      const size_t n = tovel::Utf8SequenceLength(bytes.substr(i));
      // U+0080 to U+009F are encoded as c2 80 to c2 9f, so c2 9b is escaped while c2 a0 passes. n
      // == 2 is tested before bytes[i + 1] is read.
      const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(bytes[i + 1]) < 0xa0;
      if (n > 0 && !c1) {
        out.append(bytes.substr(i, n));
        i += n;
        continue;
      }
      // A length of 0 counts as one byte, so the loop moves on; a C1 character has both its bytes
      // escaped.
      for (size_t k = 0; k < std::max<size_t>(n, 1); ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[i + k]));
      i += std::max<size_t>(n, 1);
      continue;
    }
    // Doubling the backslash keeps the output unambiguous: a line break prints as \n, a backslash
    // followed by n as \\n.
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
    ++i;
  }
  return out;
}

std::string StatusText(const StatusReport& r) {
  std::string out = connectionLine(r);
  if (!r.connection.account.empty()) {
    out += fmt::format("account      {} (id {})\n", EscapedForTerminal(r.connection.account), r.connection.accountId);
  }
  out += fmt::format("open files   {}\n", r.files.size());
  size_t width = 0;
  for (const auto& f : r.files) width = std::max(width, EscapedForTerminal(f.path).size());
  // The column fits the longest escaped path up to 40; a longer path is printed whole and shifts
  // only its own line.
  for (const auto& f : r.files) out += fileLine(f, std::min<size_t>(width, 40));
  out += fmt::format("block cache  {} on disk, {} saved by cached reads since the mount\n",
                     HumanBytes(r.cache.storeBytes), HumanBytes(r.cache.savedBytes));
  uint64_t toPush = 0;
  // Queued and in-flight bytes are separate amounts: 8192 + 4096 for one file and 4096 + 0 for
  // another give 16.0 KiB.
  for (const auto& f : r.files) toPush += f.pendingBytes + f.inFlightBytes;
  out += vorncli::status::Pending(r) ? fmt::format("pending      {} not yet on the server\n", HumanBytes(toPush))
                                     : "pending      nothing: everything written has reached the server\n";
  return out;
}

}  // namespace vornctl
