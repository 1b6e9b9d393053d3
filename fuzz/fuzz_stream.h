// A ByteStream over a fuzz input: serves it in reads of a fixed chunk size, so
// frames also get cut across reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovellib/stream.h"

namespace fuzzing {

class FuzzStream : public tovel::ByteStream {
 public:
  FuzzStream(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}
  tovel::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  tovel::Result<void> Write(std::span<const uint8_t>) override { return {}; }
  void Close() override {}

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace fuzzing
