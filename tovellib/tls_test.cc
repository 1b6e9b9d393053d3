/*
 * Runs SplitHostPort over one table of addresses, where a null host marks an address that must be
 * refused, and pins the wording of one error.
 */
#include "tovellib/tls.h"

#include <gtest/gtest.h>

namespace tovel {
namespace {

TEST(SplitHostPort, SplitsOrNamesTheFault) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: an error is expected
    const char* port;
  };
  // The port stays text: "https" comes back as written and is not turned into a number. An empty
  // host and port 0 are accepted, and 65535 is the highest numeric port.
  const Case cases[] = {
      {"localhost:9443", "localhost", "9443"},
      {"127.0.0.1:0", "127.0.0.1", "0"},
      {":65535", "", "65535"},
      {"[::1]:443", "::1", "443"},
      {"example.org:https", "example.org", "https"},
      {"localhost:65536", nullptr, nullptr},  // would wrap to port 0
      {"localhost:99999", nullptr, nullptr},  // would wrap to port 34463
      {"localhost:123456789012", nullptr, nullptr},
      {"localhost:+80", nullptr, nullptr},
      {"localhost: 80", nullptr, nullptr},
      {"localhost:-1", nullptr, nullptr},
      {"[::1]:70000", nullptr, nullptr},
      {"localhost", nullptr, nullptr},
      {"a:b:c", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto hp = SplitHostPort(c.addr);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp) << c.addr;
      continue;
    }
    ASSERT_TRUE(hp) << c.addr << ": " << hp.error().msg;
    EXPECT_EQ(hp->first, c.host) << c.addr;
    EXPECT_EQ(hp->second, c.port) << c.addr;
  }
  // The message must quote the whole address, not just the rejected port.
  EXPECT_EQ(SplitHostPort("localhost:99999").error().msg, "address localhost:99999: invalid port");
}

}  // namespace
}  // namespace tovel
