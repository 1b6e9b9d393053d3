// Small helpers shared by the files of MetaCache.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vorncli::metacache::detail {

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeDir = 0040000;

inline bool IsDir(uint32_t mode) { return (mode & kTypeMask) == kTypeDir; }

// Extended-attribute names are kept sorted, as the server lists them.
inline void InsertSorted(std::vector<std::string>& names, const std::string& name) {
  auto at = std::lower_bound(names.begin(), names.end(), name);
  if (at == names.end() || *at != name) names.insert(at, name);
}

inline void EraseName(std::vector<std::string>& names, const std::string& name) { std::erase(names, name); }

}  // namespace vorncli::metacache::detail
