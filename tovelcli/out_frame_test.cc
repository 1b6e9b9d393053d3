#include "tovelcli/out_frame.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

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

// A Write's blocks given beside the request are framed exactly as the
// generated serialiser frames them inside it: block 0 (no offset field), an
// empty block (no data field), sizes whose lengths take one, two and three
// bytes, with and without a ticket.
TEST(OutFrame, BlocksBesideTheRequestSameBytes) {
  const std::string session(16, 'S');
  const std::vector<FileBlock> blocks = {
      {0, "x"}, {1, ""}, {2, std::string(127, 'a')}, {300, std::string(4124, 'b')}, {1ull << 40, std::string(20000, 'c')}};
  for (bool ticketed : {false, true}) {
    for (size_t count : {size_t{0}, size_t{1}, blocks.size()}) {
      SCOPED_TRACE(fmt::format("{} blocks, ticket {}", count, ticketed));
      const std::span<const FileBlock> some(blocks.data(), count);
      const std::string tail = ticketed ? TicketFields(Ticket{session, 2, 9}) : std::string();
      proto::Write head, whole;
      head.set_inode(77);
      whole.set_inode(77);
      for (const auto& b : some) {
        auto* fb = whole.add_blocks();
        fb->set_offset(b.offset);
        fb->set_data(b.data);
      }
      auto got = OutFrame::OfWithBlocks(head, proto::Write::kBlocksFieldNumber, some, tail);
      auto want = OutFrame::Of(whole, tail);
      ASSERT_TRUE(got && want);
      got->SetHead(5, 6);
      want->SetHead(5, 6);
      EXPECT_TRUE(std::ranges::equal(got->Bytes(), want->Bytes()));
    }
  }
}

}  // namespace
}  // namespace tovelcli
