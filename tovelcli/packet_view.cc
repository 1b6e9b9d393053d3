// A hand decoder of the three-field envelope that accepts exactly what the
// generated Packet parser accepts (protobuf 3.21 rules: tags of at most 5
// bytes, varints of at most 10, lengths below 2 GiB, groups nested at most
// 100 deep, the last occurrence of a field wins, unknown fields skipped).
#include "tovelcli/packet_view.h"

#include <climits>

namespace tovelcli {

namespace {

constexpr int kMaxDepth = 100;  // protobuf's default recursion limit

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool AtEnd() const { return pos_ == b_.size(); }
  size_t Pos() const { return pos_; }

  // A varint of at most maxBytes bytes; bits beyond 64 are dropped.
  std::optional<uint64_t> Varint(size_t maxBytes = 10) {
    uint64_t v = 0;
    for (size_t i = 0; i < maxBytes; ++i) {
      if (pos_ >= b_.size()) return std::nullopt;
      uint8_t byte = b_[pos_++];
      if (i < 10) v |= uint64_t(byte & 0x7F) << (7 * i);
      if (byte < 0x80) return v;
    }
    return std::nullopt;
  }
  std::optional<uint32_t> Tag() {
    auto v = Varint(5);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);  // bits beyond 32 are dropped, as the parser does
  }
  // A length: at most 5 bytes and below 2 GiB.
  std::optional<size_t> Size() {
    size_t start = pos_;
    auto v = Varint(5);
    if (!v) return std::nullopt;
    if (pos_ - start == 5 && b_[pos_ - 1] >= 8) return std::nullopt;
    if (*v > uint64_t(INT_MAX - 16)) return std::nullopt;
    return static_cast<size_t>(*v);
  }
  bool Skip(size_t n) {
    if (n > b_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  // Skips one field whose tag was read; depth counts enclosing groups.
  bool SkipField(uint32_t tag, int depth) {
    if ((tag >> 3) == 0) return false;
    switch (tag & 7) {
      case kVarint:
        return Varint().has_value();
      case kFixed64:
        return Skip(8);
      case kFixed32:
        return Skip(4);
      case kLength: {
        auto n = Size();
        return n && Skip(*n);
      }
      case kStartGroup: {
        if (depth + 1 > kMaxDepth) return false;
        for (;;) {
          if (AtEnd()) return false;
          auto inner = Tag();
          if (!inner || *inner == 0) return false;
          if ((*inner & 7) == kEndGroup) return *inner == (tag & ~7u) + kEndGroup;
          if (!SkipField(*inner, depth + 1)) return false;
        }
      }
      default:  // an end-group tag out of place, or wire types 6 and 7
        return false;
    }
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<PacketView> DecodePacket(std::span<const uint8_t> frame) {
  if (frame.size() > INT_MAX) return std::nullopt;
  Reader in(frame);
  PacketView view;
  while (!in.AtEnd()) {
    auto tag = in.Tag();
    if (!tag || *tag == 0) return std::nullopt;
    if (*tag == (1u << 3 | kVarint)) {
      auto id = in.Varint();
      if (!id) return std::nullopt;
      view.id = *id;
    } else if (*tag == (3u << 3 | kLength)) {
      auto n = in.Size();
      if (!n) return std::nullopt;
      size_t at = in.Pos();
      if (!in.Skip(*n)) return std::nullopt;
      view.dataOffset = at;
      view.dataSize = *n;
    } else if (!in.SkipField(*tag, 0)) {
      return std::nullopt;
    }
  }
  return view;
}

}  // namespace tovelcli
