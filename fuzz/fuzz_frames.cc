// Arbitrary received bytes through the frame reader and the message decoder:
// nothing may crash, hang or read out of bounds, whatever the peer sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovellib/codec.h"
#include "tovellib/proto/packet.pb.h"

namespace {

// Serves the input in reads whose sizes come from the input's first byte, so
// frames also get cut across reads.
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

template <class M>
void Decode(const std::string& bytes) {
  M msg;
  if (msg.ParseFromString(bytes)) (void)msg.SerializeAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = size_t{data[0]} + 1;
  FuzzStream conn({data + 1, size - 1}, chunk);
  tovel::FrameReader reader(conn, 64 * 1024);  // small buffer: also reach the too-long path
  for (;;) {
    auto next = reader.Next();
    if (!next || !*next) break;
    const auto& token = **next;
    proto::Packet pack;
    if (!pack.ParseFromArray(token.data(), static_cast<int>(token.size()))) continue;
    Decode<proto::ReadRes>(pack.data());
    Decode<proto::CachedReadRes>(pack.data());
    Decode<proto::ReaddirRes>(pack.data());
    Decode<proto::GetStatRes>(pack.data());
    Decode<proto::SigninRes>(pack.data());
    Decode<proto::Signup>(pack.data());
  }
  return 0;
}
