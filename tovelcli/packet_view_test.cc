/*
 * Runs DecodePacket and the generated protobuf parser over the same hand-written encodings, valid
 * and malformed, and requires the same verdict and the same fields. The parser's answer is the
 * expectation, so a new case needs only its bytes and a label.
 */
#include "tovelcli/packet_view.h"

#include <gtest/gtest.h>

#include "tovellib/proto/packet.pb.h"

namespace tovelcli {
namespace {

// The hand decoder must accept and return exactly what the generated parser does.
void ExpectSameAsParser(const std::string& bytes, const char* what) {
  std::span<const uint8_t> frame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  proto::Packet full;
  bool parsed = full.ParseFromString(bytes);
  auto view = DecodePacket(frame);
  // A failed assertion leaves only this helper, so the caller's loop still runs the remaining
  // cases.
  ASSERT_EQ(view.has_value(), parsed) << what;
  if (!parsed) return;
  EXPECT_EQ(view->id, full.id()) << what;
  EXPECT_EQ(bytes.substr(view->dataOffset, view->dataSize), full.data()) << what;
}

std::string Groups(int depth) {
  // Depth 2 gives 23 23 24 24: 0x23 is 4 << 3 | 3 (start), 0x24 is 4 << 3 | 4 (end).
  return std::string(depth, '\x23') + std::string(depth, '\x24');  // field 4 start/end groups
}

// The s suffix keeps zero bytes inside a literal, and a split such as "\x01" "a" stops the hex
// escape from swallowing the letter.
TEST(DecodePacket, AgreesWithTheGeneratedParser) {
  using namespace std::string_literals;
  proto::Packet p;
  p.set_id(7);
  // All ones takes a ten-byte varint, the longest, in a field DecodePacket has to skip.
  p.set_funchash(~0ull);
  p.set_data("payload");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"full packet", p.SerializeAsString()},
      {"last occurrence wins", "\x08\x01\x1a\x01" "a\x08\x02\x1a\x02" "bc"s},
      {"unknown fields of every wire type", "\x28\x05\x31" "12345678\x3a\x01z\x45" "1234\x08\x09"s},
      {"id with the wrong wire type", "\x0a\x01x"s},
      {"tag of zero", "\x00"s},
      {"field number zero", "\x02\x00"s},
      {"end group at top level", "\x0c"s},
      {"wire types 6 and 7", "\x0e"s},
      {"truncated varint", "\x08\x80"s},
      {"ten-byte varint", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
      {"eleven-byte varint", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
      {"five-byte tag for field 1", "\x88\x80\x80\x80\x00\x05"s},
      {"five-byte tag overflowing 32 bits", "\x88\x80\x80\x80\x70\x05"s},
      {"six-byte tag", "\x88\x80\x80\x80\x80\x00\x05"s},
      {"length past the end", "\x1a\x05" "abc"s},
      {"length of 2 GiB", "\x1a\x80\x80\x80\x80\x08"s},
      {"six-byte length", "\x1a\x81\x80\x80\x80\x80\x00"s},
      {"unterminated group", "\x23\x08\x01"s},
      {"mismatched end group", "\x23\x2c"s},
      {"group holding a tag of zero", "\x23\x00\x24"s},
      {"groups 100 deep", Groups(100)},
      {"groups 101 deep", Groups(101)},
  };
  for (const auto& c : cases) ExpectSameAsParser(c.bytes, c.what);
}

}  // namespace
}  // namespace tovelcli
