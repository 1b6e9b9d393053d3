// Cuts request frames (4-byte big-endian length, then a Packet) from a
// stream. The buffer starts small and grows only as far as a frame needs,
// up to the limit; a frame announced larger than the limit is an error. A
// large frame (a push of blocks) is read straight into a payload of its own
// instead of being copied out of the buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tovellib/stream.h"

namespace vornsrv {

class RequestReader {
 public:
  RequestReader(tovel::ByteStream& conn, size_t maxFrame);
  // The next payload; nothing when the stream ended cleanly between frames.
  tovel::Result<std::optional<std::vector<uint8_t>>> Next();
  // Changes the limit for the frames not yet cut (a connection that signed
  // in may send larger frames than one that did not).
  void SetMaxFrame(size_t maxFrame) { maxFrame_ = maxFrame; }

 private:
  // Frames of at least this many bytes are read past the buffer.
  static constexpr size_t kDirectFrame = 64 * 1024;
  // The payload of n bytes whose head is in the buffer, the rest read
  // straight into it; the buffer is empty afterwards.
  tovel::Result<std::optional<std::vector<uint8_t>>> readRest(size_t n);

  tovel::ByteStream& conn_;
  size_t maxFrame_;  // including the 4-byte length
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace vornsrv
