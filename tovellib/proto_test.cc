// Wire vectors of the message schema: the server depends on these exact bytes.
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovellib/codec.h"
#include "tovellib/proto/packet.pb.h"

namespace tovel {
namespace {

namespace pb = google::protobuf;

// Prints bytes as upper-case pairs with a space between them; out is empty only before the first
// byte, so there is no leading space. Reading each char as unsigned keeps a byte such as 0xFE from
// turning negative.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

// Encodes base 128, lowest seven bits first, with the top bit set on every byte except the last.
// 300 gives AC 02: 300 & 0x7f is 2C, which becomes AC, and 300 >> 7 is 2. Zero still gives one
// byte, because the final push is outside the loop.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

TEST(ProtoWire, RequestAndHeaderBytes) {
  proto::Flush flush;
  flush.set_inode(5);
  // 08 is the tag of field 1 as a varint (1 << 3 | 0), followed by the value.
  EXPECT_EQ(Hex(flush.SerializeAsString()), "08 05");

  proto::Header header;
  header.set_code(-2);  // sign-extended: ten bytes of varint
  EXPECT_EQ(Hex(header.SerializeAsString()), "08 FE FF FF FF FF FF FF FF FF 01");

  proto::GetStatRes res;
  res.mutable_h()->set_code(-2);
  // 0A is field 1 as a length-delimited value (1 << 3 | 2), and 0B is its length, 11: the header's
  // tag byte and ten varint bytes.
  EXPECT_EQ(Hex(res.SerializeAsString()), "0A 0B 08 FE FF FF FF FF FF FF FF FF 01");

  proto::GetStatRes back;
  ASSERT_TRUE(back.ParseFromString(res.SerializeAsString()));
  ASSERT_TRUE(back.has_h());
  EXPECT_EQ(back.h().code(), -2);
}

TEST(ProtoWire, EmptyMessagesAndAbsentFields) {
  EXPECT_EQ(proto::GetStatfs().SerializeAsString(), "");
  EXPECT_EQ(proto::Packet().SerializeAsString(), "");  // id 0, no data

  // A GetStatfs packet carries only id and funcHash.
  proto::Packet pack;
  pack.set_id(1);
  pack.set_funchash(GetFuncHashVal(proto::GetStatfs()));
  pack.set_data(proto::GetStatfs().SerializeAsString());
  // 08 01 is the id and 10 the tag of field 2. The hash taken from a message object must equal the
  // one taken from its bare name, since one side uses each.
  EXPECT_EQ(pack.SerializeAsString(), "\x08\x01\x10" + Varint(FuncHashOfName("GetStatfs")));

  proto::ReaddirRes emptyDir;
  emptyDir.mutable_h();  // a success header, no entries
  // The explicit length of 2 keeps the zero byte, at which a plain C string would end. The pair
  // means that h is present with a length of 0.
  EXPECT_EQ(emptyDir.SerializeAsString(), std::string("\x0a\x00", 2));
  proto::ReaddirRes dir;
  ASSERT_TRUE(dir.ParseFromString(emptyDir.SerializeAsString()));
  EXPECT_EQ(dir.nodes_size(), 0);

  proto::GetStatRes noHeader;
  ASSERT_TRUE(noHeader.ParseFromString(""));
  EXPECT_FALSE(noHeader.has_h());
  noHeader.mutable_stat()->set_inode(3);
  // The argument is a finished string before ParseFromString clears the message, so one object can
  // be both source and target.
  ASSERT_TRUE(noHeader.ParseFromString(noHeader.SerializeAsString()));
  EXPECT_FALSE(noHeader.has_h());
  EXPECT_EQ(noHeader.stat().inode(), 3u);
}

TEST(ProtoWire, FieldsInNumberOrderAndRepeatedInListOrder) {
  proto::ReadRes res;
  // Setting the default value 0 makes h present but writes no code field inside it.
  res.mutable_h()->set_code(0);
  // 7 comes before 3 so that sorting by offset would show up as a failure. Each block takes five
  // bytes, hence the length 05: 08 07 for the offset and 12 01 64 for the data "d".
  for (uint64_t i : {7, 3}) {
    auto* b = res.add_blocks();
    b->set_offset(i);
    b->set_data("d");
  }
  // h (empty: 0A 00), then each block as its own field 2: offset 1, data 2.
  EXPECT_EQ(Hex(res.SerializeAsString()), "0A 00 12 05 08 07 12 01 64 12 05 08 03 12 01 64");
}

TEST(ProtoWire, InvalidUtf8TextIsRefusedOnDecode) {
  proto::Node node;
  // Both inputs frame field 1 with a length of 1 and differ only in the content byte. FF never
  // occurs in UTF-8, while 41 is "A", so the refusal can come only from the text check.
  EXPECT_FALSE(node.ParseFromString(std::string("\x0a\x01\xff", 3)));
  EXPECT_TRUE(node.ParseFromString(std::string("\x0a\x01\x41", 3)));
  EXPECT_EQ(node.name(), "A");
}

// The schema itself: 58 top-level messages, the two nested Data messages, no
// enumerations, oneofs or maps, and every request paired with its response.
TEST(ProtoSchema, Catalogue) {
  const pb::FileDescriptor* file = proto::Packet::descriptor()->file();
  EXPECT_EQ(file->package(), "proto");
  EXPECT_EQ(file->message_type_count(), 60);
  EXPECT_EQ(file->enum_type_count(), 0);
  std::vector<std::string> nested;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* m = file->message_type(i);
    EXPECT_EQ(m->oneof_decl_count(), 0) << m->name();
    EXPECT_EQ(m->enum_type_count(), 0) << m->name();
    for (int j = 0; j < m->nested_type_count(); ++j) {
      // Protobuf turns a map field into a nested message marked map_entry, so a map added to a
      // message would be found here.
      EXPECT_FALSE(m->nested_type(j)->options().map_entry()) << m->name();
      nested.push_back(m->nested_type(j)->full_name());
    }
  }
  EXPECT_EQ(nested, (std::vector<std::string>{"proto.Signup.Data", "proto.Signin.Data"}));

  const char* requests[] = {"Signup",   "Signin",     "GetStatfs", "NewNode",  "RemoveNode", "OpenNode",
                            "Readdir",  "GetStat",    "Rename",    "Truncate", "Read",       "CachedRead",
                            "Write",    "Flush",      "Release",   "Setxattr", "Getxattr",   "Removexattr",
                            "Listxattr", "Chmod",     "Utimens",   "Chflags",  "Setcrtime",  "Setchgtime",
                            "EndSession"};
  for (std::string req : requests) {
    const pb::Descriptor* res = file->FindMessageTypeByName(req + "Res");
    ASSERT_NE(res, nullptr) << req;
    const pb::FieldDescriptor* h = res->FindFieldByNumber(1);
    ASSERT_NE(h, nullptr) << req;
    EXPECT_EQ(h->name(), "h") << req;
    // Descriptors are compared by address, which works because each message type has a single
    // descriptor in its pool.
    EXPECT_EQ(h->message_type(), proto::Header::descriptor()) << req;
  }
  // Pong does not follow the "Res" naming of the loop above, so its header field is checked
  // separately.
  ASSERT_NE(file->FindMessageTypeByName("Pong"), nullptr);
  EXPECT_EQ(file->FindMessageTypeByName("Pong")->FindFieldByNumber(1)->message_type(), proto::Header::descriptor());
}

}  // namespace
}  // namespace tovel
