/*
 * Turns a textual list of IP addresses and prefixes into ranges and tests peer addresses against
 * them. Parse stores each entry as a family, its bytes in network order and a prefix length, with
 * a lone address getting the full length. Contains reduces the peer to the same form and accepts
 * the first range of equal family whose leading bits match.
 */
#include "vornsrv/address_ranges.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <string>

namespace vornsrv {
namespace {

bool Matches(const uint8_t* want, const uint8_t* got, unsigned prefix) {
  unsigned whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(want, got, whole) != 0) return false;
  // At full length there is no further byte to look at, so returning here avoids reading past the
  // address.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (want[whole] & mask) == (got[whole] & mask);
}

}  // namespace

tovel::Result<AddressRanges> AddressRanges::Parse(std::string_view list) {
  AddressRanges out;
  while (!list.empty()) {
    size_t start = list.find_first_not_of(", \t");
    if (start == std::string_view::npos) break;
    list.remove_prefix(start);
    size_t end = list.find_first_of(", \t");
    std::string_view entry = list.substr(0, end);
    list.remove_prefix(entry.size());
    std::string bad = "\"" + std::string(entry) + "\" is no IP address or prefix";
    std::string_view host = entry.substr(0, entry.find('/'));
    Range r;
    std::string hostText(host);
    if (inet_pton(AF_INET, hostText.c_str(), r.bytes.data()) == 1) r.family = AF_INET;
    else if (inet_pton(AF_INET6, hostText.c_str(), r.bytes.data()) == 1) r.family = AF_INET6;
    else return tovel::Fail(bad);
    unsigned bits = r.family == AF_INET ? 32 : 128;
    r.prefix = bits;
    if (host.size() < entry.size()) {
      std::string_view p = entry.substr(host.size() + 1);
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), r.prefix);
      // Each condition catches its own input: "/" with nothing after it, "/-1", "/8/8" with text
      // left over, and "/33" on IPv4.
      if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || r.prefix > bits) return tovel::Fail(bad);
    }
    out.ranges_.push_back(r);
  }
  return out;
}

bool AddressRanges::Contains(const sockaddr_storage& peer) const {
  int family = peer.ss_family;
  const uint8_t* bytes = nullptr;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
  } else if (family == AF_INET6) {
    const in6_addr* a = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    bytes = a->s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a)) {
      family = AF_INET;
      bytes += 12;
    }
  } else {
    return false;
  }
  for (const Range& r : ranges_)
    if (r.family == family && Matches(r.bytes.data(), bytes, r.prefix)) return true;
  return false;
}

}  // namespace vornsrv
