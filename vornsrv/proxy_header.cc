/*
 * Takes the PROXY protocol header, text version 1 or binary version 2, off the front of a
 * connection and yields the client's source address. ParseProxyHeader keeps no state: it looks at
 * all bytes received so far and answers with a header, an error, or the total number of bytes it
 * needs next. ReadProxyHeader repeats receive and parse until one of the first two comes or the
 * deadline passes. It asks for no more than that total, so data behind the header stays in the
 * socket for the next reader. An empty address means that the header names none.
 */
#include "vornsrv/proxy_header.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace vornsrv {
namespace {

constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr size_t kV2Fixed = 16;
// "PROXY UNKNOWN\r\n", the shortest line; the v2 fixed part is longer still,
// so this many bytes can always be read first.
constexpr size_t kShortestHeader = 15;

tovel::Error Bad(std::string what) { return tovel::Error{std::move(what)}; }

std::string AddressText(int family, const uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes, buf, sizeof buf);
  return buf;
}

// A port: 1 to 5 decimal digits, at most 65535.
bool IsPort(std::string_view s) {
  // An unsigned from_chars takes neither sign nor leading space, and comparing end refuses
  // trailing characters such as in "80x".
  unsigned port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  return !s.empty() && s.size() <= 5 && ec == std::errc() && end == s.data() + s.size() && port <= 65535;
}

// "TCP4 src dst sport dport", "TCP6 ...", or "UNKNOWN[ anything]" (the line
// without "PROXY " and CRLF).
ProxyParse ParseV1Fields(std::string_view line, size_t length) {
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return ProxyHeader{length, ""};
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return Bad("v1: no addresses");
  std::string_view proto = line.substr(0, sp), rest = line.substr(sp + 1);
  std::string_view f[4];
  size_t n = 0;
  // Splits at single spaces, so a doubled space yields an empty field that the address or port
  // check refuses. A fifth field leaves rest non-empty.
  for (; n < 4 && !rest.empty(); ++n) {
    sp = rest.find(' ');
    f[n] = rest.substr(0, sp);
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
  }
  if (n != 4 || !rest.empty()) return Bad("v1: expected source, destination and two ports");
  int family = proto == "TCP4" ? AF_INET : proto == "TCP6" ? AF_INET6 : 0;
  if (!family) return Bad("v1: unknown protocol");
  // 16 bytes hold either family. The destination is parsed only to validate the line.
  uint8_t src[16], dst[16];
  if (inet_pton(family, std::string(f[0]).c_str(), src) != 1 || inet_pton(family, std::string(f[1]).c_str(), dst) != 1)
    return Bad("v1: bad address");
  if (!IsPort(f[2]) || !IsPort(f[3])) return Bad("v1: bad port");
  return ProxyHeader{length, AddressText(family, src)};
}

ProxyParse ParseV1(std::span<const uint8_t> b) {
  // Each byte is checked as it comes, so a stream with a wrong prefix is refused without waiting
  // for a line end.
  for (size_t i = 0; i < b.size(); ++i) {
    if (i < kV1Prefix.size()) {
      if (b[i] != static_cast<uint8_t>(kV1Prefix[i])) return Bad("no PROXY header");
      continue;
    }
    if (b[i] == '\n') {
      if (b[i - 1] != '\r') return Bad("v1: line feed without carriage return");
      // For "PROXY UNKNOWN\r\n" the line feed is at i = 14: the line is 14 - 1 - 6 = 7 characters
      // and the header 15 bytes.
      std::string_view line(reinterpret_cast<const char*>(b.data()) + kV1Prefix.size(), i - 1 - kV1Prefix.size());
      return ParseV1Fields(line, i + 1);
    }
    // A carriage return as the last byte so far is let through; the next call, which starts over,
    // sees what follows it.
    bool crlfNext = b[i] == '\r' && (i + 1 == b.size() || b[i + 1] == '\n');
    if (!crlfNext && (b[i] < 0x20 || b[i] > 0x7e)) return Bad("v1: not a line of text");
  }
  if (b.size() >= kMaxProxyV1Line) return Bad("v1: line longer than 107 bytes");
  // Beyond the first 15 bytes the line grows by one byte per read, because its end is unknown and
  // a larger read could swallow data behind it.
  return ProxyNeedBytes{std::max(kShortestHeader, b.size() + 1)};
}

ProxyParse ParseV2(std::span<const uint8_t> b) {
  // Compares only the bytes present, so a mismatch is reported before all 12 have arrived.
  if (!std::equal(b.begin(), b.begin() + std::min(b.size(), kV2Signature.size()), kV2Signature.begin()))
    return Bad("no PROXY header");
  if (b.size() < kV2Fixed) return ProxyNeedBytes{kV2Fixed};
  if (b[12] >> 4 != 2) return Bad("v2: unknown version");
  int command = b[12] & 0x0F;
  if (command > 1) return Bad("v2: unknown command");
  // Big-endian: bytes 0x00 and 0x0C mean a block of 12, so a header of 28 bytes.
  size_t block = (size_t{b[14]} << 8) | b[15];
  if (block > kMaxProxyV2Block) return Bad("v2: address block of " + std::to_string(block) + " bytes, too long");
  size_t length = kV2Fixed + block;
  if (b.size() < length) return ProxyNeedBytes{length};
  // LOCAL: the balancer speaks for itself (a health check); whatever the
  // family says, the connection's own address stands.
  if (command == 0) return ProxyHeader{length, ""};
  const uint8_t* addr = b.data() + kV2Fixed;
  // The minimum sizes are two addresses and two 2-byte ports: 4 + 4 + 4 = 12 and 16 + 16 + 4 = 36.
  // A longer block is accepted, and length covers all of it.
  switch (b[13]) {
    case 0x11:  // TCP over IPv4: source, destination (4 bytes each), ports
      if (block < 12) return Bad("v2: IPv4 address block too short");
      return ProxyHeader{length, AddressText(AF_INET, addr)};
    case 0x21:  // TCP over IPv6: 16 bytes each
      if (block < 36) return Bad("v2: IPv6 address block too short");
      return ProxyHeader{length, AddressText(AF_INET6, addr)};
    case 0x00:  // unspecified, and Unix sockets: no IP address to take
    case 0x31:
    case 0x32:
      return ProxyHeader{length, ""};
    case 0x12:
    case 0x22:
      return Bad("v2: datagram addresses on a stream");
    default:
      return Bad("v2: unknown address family");
  }
}

}  // namespace

ProxyParse ParseProxyHeader(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return ProxyNeedBytes{kShortestHeader};
  if (bytes[0] == kV2Signature[0]) return ParseV2(bytes);
  if (bytes[0] == static_cast<uint8_t>(kV1Prefix[0])) return ParseV1(bytes);
  return Bad("no PROXY header");
}

// Expects a non-blocking socket: the deadline is looked at only when recv has nothing to give.
tovel::Result<ProxyHeader> ReadProxyHeader(int fd, std::chrono::steady_clock::time_point deadline) {
  std::array<uint8_t, kMaxProxyHeader> buf;
  size_t have = 0;
  for (;;) {
    ProxyParse r = ParseProxyHeader({buf.data(), have});
    if (auto* h = std::get_if<ProxyHeader>(&r)) return *h;
    if (auto* e = std::get_if<tovel::Error>(&r)) return std::unexpected(*e);
    // The total asked for exceeds what is there, so recv is not called for zero bytes, whose
    // result of 0 would look like a closed connection.
    size_t need = std::min(std::get<ProxyNeedBytes>(r).total, buf.size());
    ssize_t n = ::recv(fd, buf.data() + have, need - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return tovel::Fail(have ? "connection closed inside the header" : "connection closed before a header");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tovel::Fail(std::string("read: ") + std::strerror(errno));
    // Rounded up, so that a remaining fraction of a millisecond still waits instead of counting as
    // expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return tovel::Fail(have ? "header incomplete at the deadline" : "no header by the deadline");
    pollfd p{fd, POLLIN, 0};
    // The cap keeps the value within int; after a timeout or a signal the loop tries recv again
    // and recomputes the time left.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000))) < 0 && errno != EINTR)
      return tovel::Fail(std::string("poll: ") + std::strerror(errno));
  }
}

}  // namespace vornsrv
