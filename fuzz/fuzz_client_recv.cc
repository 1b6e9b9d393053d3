// Arbitrary received bytes through the client's receive path: the frame
// reader, the envelope decoder of the loop (checked against the full Packet
// parser), and the decoding and decryption of the responses that carry
// encrypted fields, with a fixed content key. Nothing may crash, hang or read
// out of bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovelcli/cached_read.h"
#include "tovelcli/packet_view.h"
#include "tovelcli/request.h"
#include "fuzz/fuzz_stream.h"
#include "tovellib/codec.h"
#include "tovellib/proto/packet.pb.h"

namespace {

using fuzzing::FuzzStream;

const tovel::crypt::Key& FuzzKey() {
  static const tovel::crypt::Key key = [] {
    tovel::crypt::Key k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0xA0 + i);
    return k;
  }();
  return key;
}

template <class Res>
void DecodeAndDecrypt(const uint8_t* data, size_t size) {
  Res res;
  if (!res.ParseFromArray(data, static_cast<int>(size))) return;
  (void)tovelcli::DecryptRes(res, &FuzzKey());
  (void)tovelcli::DecryptRes(res, nullptr);  // before sign-in: refused, never a crash
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzStream conn({data + 1, size - 1}, size_t{data[0]} + 1);
  tovel::FrameReader reader(conn, 64 * 1024);  // small buffer: also reach the too-long path
  for (;;) {
    auto next = reader.Next();
    if (!next || !*next) break;
    const auto& frame = **next;

    auto view = tovelcli::DecodePacket(frame);
    proto::Packet full;
    bool parsed = full.ParseFromArray(frame.data(), static_cast<int>(frame.size()));
    if (parsed != view.has_value()) std::abort();
    if (!view) continue;
    std::string_view bytes(reinterpret_cast<const char*>(frame.data()) + view->dataOffset, view->dataSize);
    if (full.id() != view->id || full.data() != bytes) std::abort();

    const uint8_t* d = frame.data() + view->dataOffset;
    DecodeAndDecrypt<proto::ReaddirRes>(d, view->dataSize);
    DecodeAndDecrypt<proto::ReadRes>(d, view->dataSize);
    DecodeAndDecrypt<proto::GetStatRes>(d, view->dataSize);
    DecodeAndDecrypt<proto::Pong>(d, view->dataSize);
    proto::CachedReadRes cached;
    if (cached.ParseFromArray(d, static_cast<int>(view->dataSize))) (void)tovelcli::offsetsHash(cached.offsets());
  }
  return 0;
}
