// One request as it goes out: the frame (length, Packet envelope, request)
// built around the request serialised once, straight into the buffer that is
// written. The envelope's identifier is only known under the send lock, so
// the request is serialised first, behind room for the largest envelope
// head, and the head is written in front of it when the identifier is set.
// The bytes are exactly those of tovel::FramePacket for the same Packet.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tovelcli/remote.h"
#include "tovellib/error.h"

namespace tovelcli {

class OutFrame {
 public:
  // Serialises req (not checked for UTF-8 here); fails for a request too
  // large for a frame or one the encoder refuses. tail: Packet fields after
  // data (field 4 on), already serialised, to follow the request.
  static tovel::Result<OutFrame> Of(const google::protobuf::Message& req, std::string_view tail = {});
  // Of for a request whose repeated FileBlock field `blocksField` (below 16)
  // is given as `blocks` and left empty in req: the bytes are exactly those
  // of req with the blocks set, each block's data copied once, straight into
  // the frame, when no field of a higher number is set; such fields come
  // before the blocks instead, out of number order, which every protobuf
  // parser takes. The caller keeps its blocks (a resend sends the same bytes).
  static tovel::Result<OutFrame> OfWithBlocks(const google::protobuf::Message& req, uint32_t blocksField,
                                              std::span<const FileBlock> blocks, std::string_view tail = {});

  // Writes the head for this identifier and function hash; the frame is
  // then ready to be written as it is.
  void SetHead(uint64_t id, uint64_t funcHash);
  std::span<const uint8_t> Bytes() const {
    return {reinterpret_cast<const uint8_t*>(buf_.data()) + start_, buf_.size() - start_};
  }

 private:
  // 4 bytes of length, then id and funcHash (a tag and up to 10 bytes of
  // varint each) and the data field's tag and length (up to 5 bytes).
  static constexpr size_t kHeadRoom = 4 + 11 + 11 + 6;

  std::string buf_;  // kHeadRoom bytes, then the serialised request, then the tail
  size_t start_ = 0;  // where the frame begins in buf_
  size_t tail_ = 0;   // the tail's length
};

}  // namespace tovelcli
