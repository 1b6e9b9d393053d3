// The frames the server sends, cut from the stream each into a buffer of its
// own, of exactly its size and never zero-filled: a frame larger than the
// staging buffer is read from the stream straight into its buffer, so its
// bytes are copied by no one but the stream; a small one is copied out of the
// staging buffer, which takes many at a time.
//
// Same results as tovel::FrameReader: a stream that ends between frames ends
// cleanly, one that ends inside a frame is kIncompleteData, and a frame that
// (with its 4-byte length) exceeds the limit is kTokenTooLong, as soon as its
// length has been read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tovellib/codec.h"
#include "tovellib/error.h"
#include "tovellib/stream.h"

namespace tovelcli {

struct InFrame {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  std::span<const uint8_t> Span() const { return {bytes.get(), size}; }
};

class InFrames {
 public:
  explicit InFrames(tovel::ByteStream& conn, size_t limit = tovel::kClientRecvBuffer, size_t stage = 64 * 1024);
  // The next frame's payload; std::nullopt when the stream ended cleanly
  // between frames.
  tovel::Result<std::optional<InFrame>> Next();

 private:
  tovel::ByteStream& conn_;
  const size_t limit_;
  std::vector<uint8_t> stage_;
  size_t start_ = 0;  // first unconsumed byte of stage_
  size_t end_ = 0;    // one past the last received byte
  bool eof_ = false;
};

}  // namespace tovelcli
