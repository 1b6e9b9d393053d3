#include "vorncli/link/connection_ended.h"

#include <gtest/gtest.h>

namespace vorncli::link {
namespace {

TEST(ConnectionEnded, TellsAnEndedConnectionFromAnAnswer) {
  struct Case {
    tovel::Error err;
    bool ended;
  };
  const Case cases[] = {
      // The connection ended before the answer came: send again.
      {{"request discard"}, true},
      {{"use of closed network connection"}, true},
      {{"write: Broken pipe"}, true},
      {{"write: deadline exceeded"}, true},
      {{"tls: write: error:0A000126:SSL routines::unexpected eof while reading"}, true},
      {{"unexpected eof"}, true},
      // The server answered, the call gave up, or it could never be sent.
      {{"errno=-10015", -10015}, false},
      {{"request discard", -10016}, false},  // the code decides, whatever the text
      {{"errno=-10000"}, false},
      {{"request timeout"}, false},
      {{"proto: cannot parse invalid wire-format data"}, false},
      {{"proto: field proto.Setxattr.name contains invalid UTF-8"}, false},
      {{"cipher: message authentication failed"}, false},
      {{"no content key"}, false},
      {{""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionEnded(c.err), c.ended) << c.err.msg << " code " << c.err.code;
}

}  // namespace
}  // namespace vorncli::link
