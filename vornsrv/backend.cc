/*
 * Parses the database connection count with from_chars, which takes no sign or leading space, and
 * refuses leftovers, overflow and out-of-range values.
 */
#include "vornsrv/backend.h"

#include <charconv>

namespace vornsrv {

std::optional<size_t> ParseDbConnections(std::string_view v) {
  if (v.empty()) return kDefaultDbConnections;
  size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n == 0 || n > kMaxDbConnections) return std::nullopt;
  return n;
}

}  // namespace vornsrv
