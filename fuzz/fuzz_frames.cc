// Arbitrary received bytes through the frame reader and the message decoder:
// nothing may crash, hang or read out of bounds, whatever the peer sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_stream.h"
#include "tovellib/codec.h"
#include "tovellib/proto/packet.pb.h"

namespace {

using fuzzing::FuzzStream;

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
