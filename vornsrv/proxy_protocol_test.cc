// Connections from a trusted load balancer: the PROXY header names the client
// that every limit counts; a bad header drops the connection with one log
// line, and from other peers no header is looked for.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "tovellib/testing/stderr_capture.h"
#include "vornsrv/codes.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;
using namespace std::string_literals;
using std::chrono::milliseconds;

const std::string kSig = "\r\n\r\n\0\r\nQUIT\n"s;

// A v2 PROXY header for a TCP client at the IPv4 address a.b.c.d.
std::string V2Inet(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Version 2 with the PROXY command, TCP over IPv4, and a block of 00 0C, that is 12 bytes: the
  // client's 4, then the 8 added below.
  std::string h = kSig + "\x21\x11\x00\x0c"s;
  for (uint8_t x : {a, b, c, d}) h += static_cast<char>(x);
  return h + "\x7f\x00\x00\x01\xd4\x31\x24\xe3"s;
}
// A block length of zero: the header is its 16 fixed bytes.
const std::string kV2Local = kSig + "\x20\x00\x00\x00"s;

// Options for a server that takes headers from balancer, an address or a range. The parsed result
// is dereferenced unchecked, so the text must be valid. The limit of 2 lets a third connection
// show which address was counted.
ServerOptions Behind(const char* balancer) {
  ServerOptions opts;
  opts.trustedProxies = *AddressRanges::Parse(balancer);
  opts.maxSigningInPerAddress = 2;
  return opts;
}

// A null client counts as a failure. The round trip shows that the connection is served, not
// merely accepted.
bool Pings(const std::unique_ptr<Client>& c) { return c && c->Call<proto::Pong>(proto::Ping()) == kOk; }

TEST(ProxyProtocol, LimitsCountTheClientTheHeaderNames) {
  TestServer srv(Behind("127.0.0.1"));
  auto dial = [&](const std::string& header) { return Client::TryDial(srv.port(), srv.ca(), {.before = header}); };
  // Keeps the clients connected, so that they go on counting against the limit of their address.
  std::vector<std::unique_ptr<Client>> held;
  for (const std::string& header : {V2Inet(192, 0, 2, 1), V2Inet(192, 0, 2, 1)}) {
    auto c = dial(header);
    ASSERT_TRUE(c) << c.error().msg;
    held.push_back(std::move(*c));
    ASSERT_TRUE(Pings(held.back()));
  }
  EXPECT_FALSE(dial(V2Inet(192, 0, 2, 1))) << "a third from 192.0.2.1";
  struct Case {
    const char* name;
    std::string header;
  } others[] = {
      {"v2 IPv4", V2Inet(192, 0, 2, 2)},
      {"v1 IPv4", "PROXY TCP4 192.0.2.3 127.0.0.1 50000 9443\r\n"},
      {"v1 IPv6", "PROXY TCP6 2001:db8::7 ::1 50000 9443\r\n"},
      {"v2 IPv6", kSig + "\x21\x21\x00\x24"s + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x08"s +
                      std::string(16, '\0') + "\xd4\x31\x24\xe3"s},
      {"v2 LOCAL: the balancer itself", kV2Local},
      {"v1 UNKNOWN: the balancer itself", "PROXY UNKNOWN\r\n"},
  };
  for (const auto& o : others) {
    auto c = dial(o.header);
    ASSERT_TRUE(c) << o.name << ": " << c.error().msg;
    EXPECT_TRUE(Pings(*c)) << o.name;
    held.push_back(std::move(*c));
  }
  EXPECT_FALSE(dial(kV2Local)) << "a third without a client: the balancer's own address, 127.0.0.1";
  // A peer the setting does not name sends TLS at once; a header from it is
  // not taken for one.
  auto direct = Client::TryDial(srv.port(), srv.ca(), {.source = "127.0.0.2"});
  ASSERT_TRUE(direct) << direct.error().msg;
  EXPECT_TRUE(Pings(*direct));
  EXPECT_FALSE(Client::TryDial(srv.port(), srv.ca(), {.source = "127.0.0.2", .before = V2Inet(192, 0, 2, 9)}));
  // The refusals above have not disturbed a connection that was already held.
  EXPECT_TRUE(Pings(held.front()));
}

TEST(ProxyProtocol, BadHeadersAreDroppedWithOneLogLine) {
  ServerOptions opts = Behind("127.0.0.0/8");
  opts.signinTimeout = milliseconds(1000);  // for the peers that send part of a header, or none
  TestServer srv(opts);
  struct Case {
    const char* name;
    std::string bytes;
    bool close;  // the peer closes after the bytes (else it waits)
  } cases[] = {
      {"no header: TLS at once", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s + std::string(32, 'r'), false},
      {"truncated, then silence", V2Inet(192, 0, 2, 1).substr(0, 20), false},
      {"truncated, then the end", "PROXY TCP4 192.0.2.1 127.0.0.1", true},
      {"nothing, then the end", "", true},
      {"nothing at all", "", false},
      {"wrong signature", "\r\n\r\n\0\r\nQUIZ\n\x21\x11\x00\x0c"s + std::string(12, '\1'), false},
      {"oversized length", kSig + "\x21\x11\xff\xff"s + std::string(64, '\1'), false},
      {"unknown family", kSig + "\x21\x51\x00\x0c"s + std::string(12, '\1'), false},
      {"v1 garbage", "PROXY TCP4 \x01\x02\x03\r\n"s, false},
      {"v1 endless line", "PROXY UNKNOWN " + std::string(200, 'x'), false},
  };
  tovel::testing::StderrCapture captured;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = ConnectTcp(srv.port());
    ASSERT_TRUE(fd);
    if (!c.bytes.empty()) {
      // MSG_NOSIGNAL because the server may close early: a failed send then fails the assertion
      // instead of killing the test with SIGPIPE.
      ASSERT_EQ(::send(fd.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
    }
    // Only the sending half is closed; the receiving half is needed to see the server close.
    if (c.close) ::shutdown(fd.get(), SHUT_WR);
    // Well above the server's 1 s, so a connection left open fails the check below instead of
    // hanging the test.
    timeval tv{10, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    ssize_t n = ::recv(fd.get(), &b, 1, 0);
    // A reset counts as closed too: TCP sends one when a socket is closed with received bytes
    // unread, such as the 64 after the oversized length.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "closed by the server";
  }
  // Each connection was seen to close before this, so the count relies on the server logging
  // before it closes.
  std::string log = captured.Take();
  size_t lines = 0;
  // The ++at moves past the match just counted; without it find would return the same one forever.
  for (size_t at = 0; (at = log.find("no valid PROXY header", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, std::size(cases)) << log;
  EXPECT_NE(log.find("connection from 127.0.0.1: no valid PROXY header (v2: address block of 65535 bytes"),
            std::string::npos)
      << log;
  auto good = Client::TryDial(srv.port(), srv.ca(), {.before = V2Inet(192, 0, 2, 1)});
  ASSERT_TRUE(good) << good.error().msg;
  EXPECT_TRUE(Pings(*good)) << "the server goes on";
}

}  // namespace
}  // namespace vornsrv
