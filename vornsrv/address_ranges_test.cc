// Trusted peers as a setting names them: addresses and prefixes of both families.
#include "vornsrv/address_ranges.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace vornsrv {
namespace {

// Builds the address a socket would report for the text. The family is set only once parsing
// succeeds, so bad text records a failure and leaves it at 0, which matches no range.
sockaddr_storage Peer(const char* text) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) v4->sin_family = AF_INET;
  else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) v6->sin6_family = AF_INET6;
  else ADD_FAILURE() << text;
  return ss;
}

TEST(AddressRanges, MatchesAddressesAndPrefixes) {
  auto r = AddressRanges::Parse(" 192.0.2.7, 10.1.0.0/16  172.16.0.1/12,2001:db8::/32\t::1 ");
  ASSERT_TRUE(r) << r.error().msg;
  struct Case {
    const char* peer;
    bool in;
  } cases[] = {
      {"192.0.2.7", true},         {"192.0.2.8", false},       {"10.1.255.3", true},
      {"10.2.0.1", false},         {"172.31.9.9", true},       {"172.32.0.1", false},
      {"2001:db8:5::1", true},     {"2001:db9::1", false},     {"::1", true},
      {"::2", false},              {"::ffff:192.0.2.7", true},  // IPv4 on a dual-stack listener
      {"::ffff:10.1.2.3", true},   {"::ffff:192.0.2.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r->Contains(Peer(c.peer)), c.in) << c.peer;

  auto none = AddressRanges::Parse("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(none->Contains(Peer("127.0.0.1")));
  // A prefix of 0 compares no bits at all, so the family alone decides.
  auto all = AddressRanges::Parse("0.0.0.0/0");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains(Peer("203.0.113.5")));
  EXPECT_FALSE(all->Contains(Peer("2001:db8::1"))) << "an IPv4 prefix holds no IPv6 address";
}

TEST(AddressRanges, RefusesWhatIsNoAddress) {
  // Covers names, prefixes too long for their family, missing or malformed prefixes and a
  // shortened IPv4 address. The last case shows that one bad entry refuses the whole list, even
  // after a good one.
  for (const char* bad : {"host.example.org", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8/8", "10.0.0.1/-1",
                          "192.0.2", "1.2.3.4,nope"}) {
    auto r = AddressRanges::Parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().msg.find("is no IP address or prefix"), std::string::npos) << r.error().msg;
  }
}

}  // namespace
}  // namespace vornsrv
