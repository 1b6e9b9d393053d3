/*
 * Feeds CheckUtf8 good and bad text, in a field of the request itself and in a repeated nested
 * message.
 */
#include "tovelcli/request.h"

#include <gtest/gtest.h>

#include "tovellib/proto/packet.pb.h"

namespace tovelcli {
namespace {

TEST(CheckUtf8, RefusesInvalidTextAnywhere) {
  proto::Setxattr ok;
  ok.set_name("user.\xc3\xa9t\xc3\xa9");
  ok.set_value("\xff\xfe");  // bytes, not text
  EXPECT_TRUE(CheckUtf8(ok));
  // A byte UTF-8 never uses, an overlong slash, a surrogate and a cut-off sequence.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82"}) {
    proto::Setxattr req;
    req.set_name(bad);
    EXPECT_FALSE(CheckUtf8(req)) << bad;
  }
  proto::ReaddirRes nested;
  nested.add_nodes()->set_name("\xff");
  EXPECT_FALSE(CheckUtf8(nested));
}

}  // namespace
}  // namespace tovelcli
