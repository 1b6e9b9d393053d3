// Arbitrary received bytes through the client's receive path: the frame
// reader, the envelope decoder of the loop (checked against the full Packet
// parser), and the decoding of the responses that carry sealed fields and
// the opening of those fields in both content formats, with a fixed content
// key. Nothing may crash, hang or read out of bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovelcli/cached_read.h"
#include "tovelcli/packet_view.h"
#include "tovelcli/seal/format.h"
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

// Opens every name and block of a listing or a read in both formats.
void DecodeAndOpen(const uint8_t* data, size_t size) {
  using tovelcli::seal::Format;
  static const auto v1 = tovelcli::seal::MakeFormat(Format::V1, FuzzKey()).value();
  static const auto v2 = tovelcli::seal::MakeFormat(Format::V2, FuzzKey()).value();
  proto::ReaddirRes listing;
  proto::ReadRes read;
  bool isListing = listing.ParseFromArray(data, static_cast<int>(size));
  bool isRead = read.ParseFromArray(data, static_cast<int>(size));
  std::string out;
  for (const auto* f : {v1.get(), v2.get()}) {
    if (isListing)
      for (const auto& n : listing.nodes()) (void)f->OpenName(n.name());
    if (isRead)
      for (const auto& b : read.blocks()) (void)f->OpenBlock(7, b.offset(), b.data(), out);
  }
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
    DecodeAndOpen(d, view->dataSize);
    proto::GetStatRes stat;
    (void)stat.ParseFromArray(d, static_cast<int>(view->dataSize));
    proto::Pong pong;
    (void)pong.ParseFromArray(d, static_cast<int>(view->dataSize));
    proto::CachedReadRes cached;
    if (cached.ParseFromArray(d, static_cast<int>(view->dataSize))) (void)tovelcli::offsetsHash(cached.offsets());
  }
  return 0;
}
