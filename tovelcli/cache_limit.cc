/*
 * Turns a decimal setting, or the free space of the store's disk, into a byte limit.
 */
#include "tovelcli/cache_limit.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace tovelcli {

std::optional<uint64_t> ParseCacheLimit(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow sets ec; trailing text leaves end early, as "5M" does at the M.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

uint64_t CacheLimitForFree(uint64_t freeBytes) { return std::min(freeBytes / 10, kCacheLimitCap); }

uint64_t DefaultCacheLimit(const std::string& storePath) {
  std::filesystem::path dir = std::filesystem::path(storePath).parent_path();
  // A bare file name has no parent, and statvfs needs a directory to ask about.
  if (dir.empty()) dir = ".";
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return uint64_t(1) << 30;
  return CacheLimitForFree(uint64_t(fs.f_bavail) * fs.f_frsize);
}

}  // namespace tovelcli
