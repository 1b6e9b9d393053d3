// Bounds on one directory listing as the client takes it from a server. A
// server's answer is untrusted input: a listing that would pass any of these
// fails with an error (the call answers EIO) instead of growing the client's
// memory without end. Each is far beyond a real directory's listing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovelcli {

// Entries of one listing, over all its pages.
inline constexpr size_t kMaxListingEntries = size_t{1} << 20;
// Encoded bytes of those entries (names and attributes as received).
inline constexpr size_t kMaxListingBytes = size_t{256} << 20;
// Pages of one paged listing.
inline constexpr size_t kMaxListingPages = size_t{1} << 16;

inline constexpr char kListingTooLarge[] = "readdir: the listing is too large";

}  // namespace tovelcli
