#include "tovelcli/out_frame.h"

#include <gtest/gtest.h>

#include <optional>

#include "tovelcli/ticket.h"
#include "tovellib/codec.h"
#include "tovellib/proto/packet.pb.h"

namespace tovelcli {
namespace {

// The frame built around the request is byte for byte the frame of the
// Packet that carries the serialised request (and, for a ticketed change,
// the ticket's fields), for every size of each field.
TEST(OutFrame, SameBytesAsTheGeneratedSerialiser) {
  proto::Write big;
  big.set_inode(5);
  for (uint64_t i = 0; i < 40; ++i) {
    auto* b = big.add_blocks();
    b->set_offset(i);
    b->set_data(std::string(4112, char('a' + i % 26)));
  }
  proto::Flush small;
  small.set_inode(300);
  proto::Flush empty;  // serialises to nothing: no data field at all
  const std::string session(16, '\xa5'), longSession(200, 's');
  struct Case {
    const char* what;
    const google::protobuf::Message& req;
    uint64_t id, funcHash;
    std::optional<Ticket> ticket;
  } cases[] = {
      {"small request", small, 1, 0x1234, {}},
      {"large request, large id", big, ~0ull, ~0ull, {}},
      {"empty request", empty, 127, 128, {}},
      {"zero id and hash", small, 0, 0, {}},
      {"ticket", small, 9, 0x99, Ticket{session, 3, 17}},
      {"ticket of slot 0, large seq", big, 10, 0x77, Ticket{session, 0, ~0ull}},
      {"ticket after an empty request", empty, 11, 0x55, Ticket{longSession, 63, 1u << 20}},
  };
  for (const auto& c : cases) {
    auto frame = OutFrame::Of(c.req, c.ticket ? TicketFields(*c.ticket) : std::string());
    ASSERT_TRUE(frame.has_value()) << c.what;
    frame->SetHead(c.id, c.funcHash);
    proto::Packet pack;
    pack.set_id(c.id);
    pack.set_funchash(c.funcHash);
    pack.set_data(c.req.SerializeAsString());
    if (c.ticket) {
      pack.set_session(std::string(c.ticket->session));
      pack.set_slot(c.ticket->slot);
      pack.set_seq(c.ticket->seq);
    }
    auto want = tovel::FramePacket(pack);
    auto got = frame->Bytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), *want) << c.what;
  }
}

}  // namespace
}  // namespace tovelcli
