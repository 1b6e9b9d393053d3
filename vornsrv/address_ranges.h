// A set of IP addresses and prefixes, as a setting names them:
// "192.0.2.7, 10.0.0.0/8, ::1, 2001:db8::/32".
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tovellib/error.h"

namespace vornsrv {

class AddressRanges {
 public:
  // Entries separated by commas and/or blanks, each an IPv4 or IPv6 address
  // with an optional "/PREFIX" (bits past the prefix are ignored). An empty
  // list is an empty set. Errors name the entry.
  static tovel::Result<AddressRanges> Parse(std::string_view list);

  // Whether the address of peer (IPv4, or IPv6; an IPv4-mapped IPv6 address
  // counts as its IPv4 address) is in the set.
  bool Contains(const sockaddr_storage& peer) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    int family = 0;
    std::array<uint8_t, 16> bytes{};
    unsigned prefix = 0;  // leading bits that must match
  };
  std::vector<Range> ranges_;
};

}  // namespace vornsrv
