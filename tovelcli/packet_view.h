// Decodes the Packet envelope of a received frame without copying its data:
// the loop needs only the identifier and where the data lies in the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tovelcli {

struct PacketView {
  uint64_t id = 0;
  size_t dataOffset = 0;  // within the frame
  size_t dataSize = 0;
};

// Same acceptance and result as proto::Packet::ParseFromArray (the last
// occurrence of a field wins, unknown fields are skipped); nullopt when the
// bytes are not a valid encoding.
std::optional<PacketView> DecodePacket(std::span<const uint8_t> frame);

}  // namespace tovelcli
