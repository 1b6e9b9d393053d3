/*
 * Turns packets into frames with a 4-byte length prefix and back, and derives request hashes from
 * message type names. SendPack writes the frame built by FramePacket in a single Write.
 * FrameReader keeps its unconsumed bytes between start_ and end_, lets SplitFunc cut one frame at
 * a time, and reads more only when no whole frame is buffered.
 */
#include "tovellib/codec.h"

#include <openssl/evp.h>

#include <cstring>

#include "tovellib/utils.h"

namespace tovel {

Result<std::string> FramePacket(const proto::Packet& pack) {
  size_t n = pack.ByteSizeLong();
  if (n > UINT32_MAX) return Fail("packet too large");
  std::string frame(4 + n, '\0');
  auto len = Uint32ToBytes(static_cast<uint32_t>(n));
  std::memcpy(frame.data(), len.data(), 4);
  if (!pack.SerializeToArray(frame.data() + 4, static_cast<int>(n))) return Fail("proto: cannot serialise packet");
  return frame;
}

Result<void> SendPack(ByteStream& conn, const proto::Packet& pack) {
  auto frame = FramePacket(pack);
  if (!frame) return std::unexpected(frame.error());
  return conn.Write({reinterpret_cast<const uint8_t*>(frame->data()), frame->size()});
}

SplitResult SplitFunc(std::span<const uint8_t> data, bool atEOF) {
  SplitResult r;
  if (data.size() >= 4) {
    uint64_t n = BytesToUint32(data.first<4>());
    // With 11 bytes buffered and a length of 5, 5 <= 7 holds: the token is 5 bytes, advance is 9
    // and 2 bytes stay for the next frame. A length of 0 gives an empty token, not a missing one.
    if (n <= data.size() - 4) {
      r.token.emplace(data.begin() + 4, data.begin() + 4 + n);
      r.advance = n + 4;
    }
  }
  if (atEOF && data.size() > r.advance) r.err = Error{kIncompleteData};
  return r;
}

FrameReader::FrameReader(ByteStream& conn, size_t bufferSize) : conn_(conn), buf_(bufferSize) {}

Result<std::optional<std::vector<uint8_t>>> FrameReader::Next() {
  for (;;) {
    if (end_ > start_ || eof_) {
      auto cut = SplitFunc({buf_.data() + start_, end_ - start_}, eof_);
      if (cut.err) return std::unexpected(*cut.err);
      if (cut.token) {
        start_ += cut.advance;
        return std::move(cut.token);
      }
      if (eof_) return std::optional<std::vector<uint8_t>>{};
    }
    if (start_ > 0) {  // move the unconsumed bytes to the front before reading more
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // The unconsumed bytes start at 0 by now, so a full buffer means the frame cannot fit: the
    // largest payload is the buffer size less 4.
    if (end_ == buf_.size()) return Fail(kTokenTooLong);
    auto n = conn_.Read({buf_.data() + end_, buf_.size() - end_});
    if (!n) return std::unexpected(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

uint64_t FuncHashOfName(std::string_view typeName) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(typeName.data(), typeName.size(), md, &len, EVP_md5(), nullptr);
  // Keeps the first 8 of the 16 digest bytes.
  return BytesToUint64({md, 8});
}

uint64_t GetFuncHashVal(const google::protobuf::Message& req) {
  // name() leaves out the package, so renaming a message changes its hash but moving it to another
  // package does not.
  return FuncHashOfName(req.GetDescriptor()->name());
}

}  // namespace tovel
