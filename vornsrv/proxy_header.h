// The PROXY protocol header (HAProxy's, version 1 text and version 2 binary)
// that a TCP load balancer sends before anything else on a connection, to
// name the client it relays. The parser looks at the bytes read so far and
// either finishes, fails, or says how many bytes it needs at least: a reader
// that reads just that many never takes a byte past the header (TLS follows
// it on the same socket).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "tovellib/error.h"

namespace vornsrv {

// A version 1 line is at most 107 bytes with its CRLF. Version 2 has 16 fixed
// bytes and a block of addresses and extensions whose length it announces;
// more than this is refused.
inline constexpr size_t kMaxProxyV1Line = 107;
inline constexpr size_t kMaxProxyV2Block = 512;
inline constexpr size_t kMaxProxyHeader = 16 + kMaxProxyV2Block;

struct ProxyHeader {
  size_t length = 0;  // bytes of the header
  // The client's IP address as text ("192.0.2.7", "2001:db8::1"); empty when
  // the header names none (a v2 LOCAL header from the balancer's own health
  // check, v1 UNKNOWN, or a v2 address that is no IP address): the
  // connection's own address stands then.
  std::string address;
  bool operator==(const ProxyHeader&) const = default;
};

// Not enough bytes yet: at least total are needed before more can be said.
struct ProxyNeedBytes {
  size_t total = 0;
  bool operator==(const ProxyNeedBytes&) const = default;
};

using ProxyParse = std::variant<ProxyHeader, ProxyNeedBytes, tovel::Error>;

// Parses a header at the start of bytes. Never asks for more than
// kMaxProxyHeader bytes in all.
ProxyParse ParseProxyHeader(std::span<const uint8_t> bytes);

// Reads one header from the socket fd (non-blocking), never past its end,
// waiting for bytes until deadline. Errors say what was wrong, for a log line.
tovel::Result<ProxyHeader> ReadProxyHeader(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace vornsrv
