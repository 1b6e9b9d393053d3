// The size limit of the block cache store: a setting in bytes, by default a
// share of the free space of the disk that holds the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovelcli {

// The setting: a decimal byte count (0 keeps nothing in the store).
inline constexpr char kCacheLimitEnv[] = "VORNCLI_CACHE_LIMIT";
inline constexpr uint64_t kCacheLimitCap = uint64_t(8) << 30;  // 8 GiB

// A decimal byte count without sign, blanks or unit; nullopt otherwise.
std::optional<uint64_t> ParseCacheLimit(std::string_view text);
// A tenth of freeBytes, at most kCacheLimitCap.
uint64_t CacheLimitForFree(uint64_t freeBytes);
// CacheLimitForFree of the space free to this user now on the disk holding
// storePath (which need not exist yet); 1 GiB when that can't be told.
uint64_t DefaultCacheLimit(const std::string& storePath);

}  // namespace tovelcli
