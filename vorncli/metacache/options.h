// Settings of the client's metadata cache.
#pragma once

#include <chrono>
#include <functional>

namespace vorncli::metacache {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct CacheOptions {
  // How long an answer stays usable. 0: every call goes through unchanged.
  std::chrono::milliseconds ttl{std::chrono::seconds(5)};
  Clock clock;  // empty: steady_clock
  // The server's Stat.xattrs is trustworthy (it announced "xattr-counts"), so
  // a node whose count is 0 has no extended attribute to ask for.
  bool xattrCounts = false;
};

}  // namespace vorncli::metacache
