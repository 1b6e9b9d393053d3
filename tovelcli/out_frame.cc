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

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The bytes of one FileBlock message: fields holding zero or nothing left
// out, as the generated serialiser writes it.
size_t BlockBodySize(const FileBlock& b) {
  size_t n = 0;
  if (b.offset != 0) n += 1 + VarintSize(b.offset);
  if (!b.data.empty()) n += 1 + VarintSize(b.data.size()) + b.data.size();
  return n;
}

}  // namespace

tovel::Result<OutFrame> OutFrame::Of(const google::protobuf::Message& req, std::string_view tail) {
  return OfWithBlocks(req, 0, {}, tail);
}

tovel::Result<OutFrame> OutFrame::OfWithBlocks(const google::protobuf::Message& req, uint32_t blocksField,
                                               std::span<const FileBlock> blocks, std::string_view tail) {
  if (!blocks.empty() && (blocksField == 0 || blocksField >= 16)) return tovel::Fail("blocks field out of range");
  const size_t head = req.ByteSizeLong();
  size_t n = head;
  for (const FileBlock& b : blocks) {
    const size_t body = BlockBodySize(b);
    n += 1 + VarintSize(body) + body;
  }
  // The whole Packet must fit protobuf's int sizes and the 4-byte length.
  if (n > size_t(INT_MAX) - kHeadRoom - tail.size()) return tovel::Fail("packet too large");
  OutFrame f;
  // Every byte is written: the request and the tail now, the head in SetHead.
  const size_t total = kHeadRoom + n + tail.size();
  f.buf_.resize_and_overwrite(total, [total](char*, size_t) { return total; });
  auto* body = reinterpret_cast<uint8_t*>(f.buf_.data()) + kHeadRoom;
  if (head > 0 && req.SerializeWithCachedSizesToArray(body) != body + head)
    return tovel::Fail("proto: cannot serialise " + req.GetTypeName());
  uint8_t* at = body + head;
  for (const FileBlock& b : blocks) {
    *at++ = static_cast<uint8_t>(blocksField << 3 | 2);
    at += PutVarint(BlockBodySize(b), at);
    if (b.offset != 0) {
      *at++ = 1 << 3;
      at += PutVarint(b.offset, at);
    }
    if (!b.data.empty()) {
      *at++ = 2 << 3 | 2;
      at += PutVarint(b.data.size(), at);
      std::memcpy(at, b.data.data(), b.data.size());
      at += b.data.size();
    }
  }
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
