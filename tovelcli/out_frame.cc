#include "tovelcli/out_frame.h"

#include <climits>
#include <cstring>

namespace tovelcli {

namespace {

size_t PutVarint(uint64_t v, uint8_t* out) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

}  // namespace

tovel::Result<OutFrame> OutFrame::Of(const google::protobuf::Message& req, std::string_view tail) {
  const size_t n = req.ByteSizeLong();
  // The whole Packet must fit protobuf's int sizes and the 4-byte length.
  if (n > size_t(INT_MAX) - kHeadRoom - tail.size()) return tovel::Fail("packet too large");
  OutFrame f;
  // Every byte is written: the request and the tail now, the head in SetHead.
  const size_t total = kHeadRoom + n + tail.size();
  f.buf_.resize_and_overwrite(total, [total](char*, size_t) { return total; });
  auto* body = reinterpret_cast<uint8_t*>(f.buf_.data()) + kHeadRoom;
  if (n > 0 && req.SerializeWithCachedSizesToArray(body) != body + n)
    return tovel::Fail("proto: cannot serialise " + req.GetTypeName());
  if (!tail.empty()) std::memcpy(body + n, tail.data(), tail.size());
  f.start_ = kHeadRoom;
  f.tail_ = tail.size();
  return f;
}

// Fields in number order and those holding zero or nothing left out, as the
// generated serialiser writes a Packet.
void OutFrame::SetHead(uint64_t id, uint64_t funcHash) {
  const size_t n = buf_.size() - kHeadRoom - tail_;
  uint8_t head[kHeadRoom];
  size_t h = 4;
  if (id != 0) {
    head[h++] = 1 << 3;
    h += PutVarint(id, head + h);
  }
  if (funcHash != 0) {
    head[h++] = 2 << 3;
    h += PutVarint(funcHash, head + h);
  }
  if (n != 0) {
    head[h++] = 3 << 3 | 2;
    h += PutVarint(n, head + h);
  }
  const uint32_t size = static_cast<uint32_t>(h - 4 + n + tail_);
  head[0] = static_cast<uint8_t>(size >> 24);
  head[1] = static_cast<uint8_t>(size >> 16);
  head[2] = static_cast<uint8_t>(size >> 8);
  head[3] = static_cast<uint8_t>(size);
  start_ = kHeadRoom - h;
  std::memcpy(buf_.data() + start_, head, h);
}

}  // namespace tovelcli
