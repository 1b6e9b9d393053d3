// The PROXY protocol header: complete headers of both versions, what the
// parser asks for while one is incomplete, and what it refuses.
#include "vornsrv/proxy_header.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vornsrv {
namespace {

using namespace std::string_literals;

// The s suffix keeps the NUL in the fifth place: made from a plain literal, the string would end
// there, with 4 bytes instead of 12.
const std::string kSig = "\r\n\r\n\0\r\nQUIT\n"s;

// A v2 header: version/command byte, family byte, and the address block.
std::string V2(uint8_t verCmd, uint8_t family, const std::string& block) {
  // Twelve bytes of signature, two of codes and two of length make the 16 fixed bytes, so a block
  // of 12 gives a header of 28.
  std::string h = kSig;
  h += static_cast<char>(verCmd);
  h += static_cast<char>(family);
  // High byte first, as the protocol wants it: the 216-byte unix block gives 00 D8.
  h += static_cast<char>(block.size() >> 8);
  h += static_cast<char>(block.size() & 0xFF);
  return h + block;
}

const std::string kV4Block = "\xC0\x00\x02\x07"s + "\x0A\x00\x00\x01"s + "\xD4\x31"s + "\x24\xE3"s;
// Two addresses of 16 bytes, 2001:db8::1 and an all-zero one, then ports 80 and 9443: 36 bytes,
// for a header of 52.
const std::string kV6Block = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s + std::string(16, '\0') + "\x00\x50\x24\xE3"s;

// The span borrows s only for the call, and a ProxyHeader holds its address in a string of its
// own, so a temporary may be passed.
ProxyParse Parse(const std::string& s) {
  return ParseProxyHeader({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(ProxyHeader, Table) {
  // Put after some headers to show that length counts the header alone: the first row wants 42,
  // its line with the CRLF, whatever follows.
  const std::string tls = "\x16\x03\x01\x02\x00\x01"s;  // the start of a TLS ClientHello
  struct Case {
    const char* name;
    // The two rows at the block limit keep the first 14 bytes of a header and add a length of
    // their own: 02 00 is 512, still waited for (16 + 512 = 528), and 02 01 is 513, refused before
    // any of the block is there.
    std::string bytes;
    // ProxyNeedBytes gives the total, not the shortfall: a header of 28 bytes cut to 20 wants 28,
    // not 8.
    ProxyParse want;  // for an error, a prefix of its text
  } cases[] = {
      {"v1 IPv4", "PROXY TCP4 192.0.2.7 10.0.0.1 54321 9443\r\n" + tls,
       ProxyHeader{42, "192.0.2.7"}},
      {"v1 IPv6", "PROXY TCP6 2001:db8::1 ::1 54321 9443\r\n", ProxyHeader{39, "2001:db8::1"}},
      {"v1 unknown", "PROXY UNKNOWN\r\n" + tls, ProxyHeader{15, ""}},
      {"v1 unknown with addresses", "PROXY UNKNOWN ff::1 ::1 1 2\r\n", ProxyHeader{29, ""}},
      {"v2 IPv4", V2(0x21, 0x11, kV4Block) + tls, ProxyHeader{28, "192.0.2.7"}},
      {"v2 IPv6", V2(0x21, 0x21, kV6Block), ProxyHeader{52, "2001:db8::1"}},
      {"v2 IPv4 with extensions", V2(0x21, 0x11, kV4Block + "\x04\x00\x02"s + "ab"), ProxyHeader{33, "192.0.2.7"}},
      {"v2 LOCAL", V2(0x20, 0x00, ""), ProxyHeader{16, ""}},
      {"v2 LOCAL of any family", V2(0x20, 0x77, "xyz"), ProxyHeader{19, ""}},
      {"v2 unspecified", V2(0x21, 0x00, ""), ProxyHeader{16, ""}},
      {"v2 unix", V2(0x21, 0x31, std::string(216, 'u')), ProxyHeader{232, ""}},

      {"nothing yet", "", ProxyNeedBytes{15}},
      {"v1 start", "PROXY TCP4 1", ProxyNeedBytes{15}},
      {"v1 truncated", "PROXY TCP4 192.0.2.7 10.0.0.1 54321", ProxyNeedBytes{36}},
      {"v1 carriage return last", "PROXY UNKNOWN\r", ProxyNeedBytes{15}},
      {"v2 fixed part truncated", kSig + "\x21", ProxyNeedBytes{16}},
      {"v2 block truncated", V2(0x21, 0x11, kV4Block).substr(0, 20), ProxyNeedBytes{28}},
      {"v2 largest block", V2(0x21, 0x11, kV4Block).substr(0, 14) + "\x02\x00"s, ProxyNeedBytes{528}},

      {"TLS instead of a header", tls + "rest of a hello", tovel::Error{"no PROXY header"}},
      {"wrong v2 signature", "\r\n\r\n\0\r\nQUIZ\n\x21\x11\x00\x0c"s + kV4Block, tovel::Error{"no PROXY header"}},
      {"wrong v1 start", "PROXZ TCP4 1.2.3.4 1.2.3.4 1 2\r\n", tovel::Error{"no PROXY header"}},
      {"v2 oversized block", V2(0x21, 0x11, kV4Block).substr(0, 14) + "\x02\x01"s, tovel::Error{"v2: address block of 513"}},
      {"v2 unknown family", V2(0x21, 0x41, kV4Block), tovel::Error{"v2: unknown address family"}},
      {"v2 datagram", V2(0x21, 0x12, kV4Block), tovel::Error{"v2: datagram"}},
      {"v2 short IPv4 block", V2(0x21, 0x11, kV4Block.substr(0, 8)), tovel::Error{"v2: IPv4 address block too short"}},
      {"v2 short IPv6 block", V2(0x21, 0x21, kV4Block), tovel::Error{"v2: IPv6 address block too short"}},
      {"v2 version 1", V2(0x11, 0x11, kV4Block), tovel::Error{"v2: unknown version"}},
      {"v2 unknown command", V2(0x22, 0x11, kV4Block), tovel::Error{"v2: unknown command"}},
      {"v1 too long", "PROXY UNKNOWN " + std::string(100, 'x'), tovel::Error{"v1: line longer"}},
      {"v1 bare line feed", "PROXY UNKNOWN\n", tovel::Error{"v1: line feed"}},
      {"v1 binary", "PROXY TCP4 \x01\x02", tovel::Error{"v1: not a line"}},
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 10.0.0.1 1 2\r\n", tovel::Error{"v1: unknown protocol"}},
      {"v1 bad address", "PROXY TCP4 192.0.2.300 10.0.0.1 1 2\r\n", tovel::Error{"v1: bad address"}},
      {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", tovel::Error{"v1: bad address"}},
      {"v1 bad port", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 2\r\n", tovel::Error{"v1: bad port"}},
      {"v1 missing port", "PROXY TCP4 192.0.2.7 10.0.0.1 1\r\n", tovel::Error{"v1: expected"}},
      {"v1 extra field", "PROXY TCP4 192.0.2.7 10.0.0.1 1 2 3\r\n", tovel::Error{"v1: expected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyParse got = Parse(c.bytes);
    if (auto* e = std::get_if<tovel::Error>(&c.want)) {
      // Asserted, not just expected, because g is dereferenced next.
      auto* g = std::get_if<tovel::Error>(&got);
      ASSERT_TRUE(g) << "not refused";
      EXPECT_EQ(g->msg.rfind(e->msg, 0), 0u) << g->msg;
    } else {
      // Variants compare the alternative as well as the value, so a header where more bytes were
      // wanted fails too.
      EXPECT_EQ(got, c.want);
    }
  }
}

// Fed one byte more at a time, every complete header is asked for up to its
// last byte and never past it.
TEST(ProxyHeader, NeverAsksPastTheEnd) {
  for (std::string h : {"PROXY TCP6 2001:db8::1 ::1 54321 9443\r\n"s, V2(0x21, 0x21, kV6Block), V2(0x20, 0x00, "")}) {
    // Only strict prefixes, the empty one included: the whole header would parse and ask for
    // nothing.
    for (size_t n = 0; n < h.size(); ++n) {
      ProxyParse r = Parse(h.substr(0, n));
      auto* need = std::get_if<ProxyNeedBytes>(&r);
      ASSERT_TRUE(need) << n;
      // A total no greater than what is there would leave a reader with nothing to wait for and no
      // header either.
      EXPECT_GT(need->total, n);
      EXPECT_LE(need->total, h.size()) << n;
    }
  }
}

// The reader takes the header and leaves what follows on the socket; a peer
// that sends part of a header and stops meets the deadline.
TEST(ProxyHeader, ReaderStopsAtTheEndAndAtTheDeadline) {
  // Non-blocking, as ReadProxyHeader requires of its socket.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  std::string header = "PROXY TCP4 192.0.2.7 10.0.0.1 54321 9443\r\n";
  std::thread writer([&] {
    for (char ch : header + "hello") {  // a byte at a time
      ASSERT_EQ(::write(sv[1], &ch, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto h = ReadProxyHeader(sv[0], std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // Joined before the first assertion: a failed ASSERT returns, and destroying a thread still
  // joinable ends the process. After it all of "hello" is on the socket too, so one read gets the
  // 5 bytes.
  writer.join();
  ASSERT_TRUE(h) << h.error().msg;
  EXPECT_EQ(h->address, "192.0.2.7");
  char rest[16] = {};
  EXPECT_EQ(::read(sv[0], rest, sizeof rest), 5);
  EXPECT_EQ(std::string(rest), "hello");

  // Ten of the twelve signature bytes: right so far, so only the deadline can end the wait.
  ASSERT_EQ(::write(sv[1], kSig.data(), 10), 10);
  auto late = ReadProxyHeader(sv[0], std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().msg, "header incomplete at the deadline");
  // The call that timed out must have taken the ten bytes off the socket. Were they still there,
  // the P would stand where the signature has its T, and the error would be another one.
  ASSERT_EQ(::write(sv[1], "PROXY", 5), 5);
  ::close(sv[1]);
  // The deadline is far off, so it is the closed peer that ends this call.
  auto gone = ReadProxyHeader(sv[0], std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().msg, "connection closed inside the header");
  ::close(sv[0]);
}

}  // namespace
}  // namespace vornsrv
