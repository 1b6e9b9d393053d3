// Framing: a 4-byte big-endian length, then one serialised Packet.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovellib/error.h"
#include "tovellib/proto/packet.pb.h"
#include "tovellib/stream.h"

namespace tovel {

constexpr size_t kClientRecvBuffer = 5 * 1024 * 1024;  // 5 MiB, the largest frame a client takes

inline constexpr char kIncompleteData[] = "data not imcomplete";
inline constexpr char kTokenTooLong[] = "token too long";

// Serialises the packet and writes the frame with a single write.
Result<void> SendPack(ByteStream& conn, const proto::Packet& pack);
// The frame bytes SendPack writes; exposed for tests and for writers that batch.
Result<std::string> FramePacket(const proto::Packet& pack);

struct SplitResult {
  size_t advance = 0;
  std::optional<std::vector<uint8_t>> token;
  std::optional<Error> err;
};

// The splitting rule of the receiver: cuts one frame from the front of data.
SplitResult SplitFunc(std::span<const uint8_t> data, bool atEOF);

// Cuts frames from a stream with a buffer of fixed size, allocated once.
class FrameReader {
 public:
  FrameReader(ByteStream& conn, size_t bufferSize = kClientRecvBuffer);
  // The next payload; std::nullopt when the stream ended cleanly between frames.
  Result<std::optional<std::vector<uint8_t>>> Next();

 private:
  ByteStream& conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last received byte
  bool eof_ = false;
};

// MD5 of the message type's name, first 8 bytes big-endian.
uint64_t GetFuncHashVal(const google::protobuf::Message& req);
uint64_t FuncHashOfName(std::string_view typeName);

}  // namespace tovel
