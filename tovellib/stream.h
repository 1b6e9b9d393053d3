// A connected byte stream (a TLS connection in the programs, a socket pair or
// memory buffer in tests). One thread may read while another writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tovellib/error.h"

namespace tovel {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; 0 means the peer closed the stream cleanly.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes the whole buffer as one call (one frame per call on the wire).
  virtual Result<void> Write(std::span<const uint8_t> buf) = 0;
  // Ends the stream in both directions; a blocked Read returns an error or 0.
  virtual void Close() = 0;
};

}  // namespace tovel
