/*
 * Next alternates between cutting a frame from the bytes held in buf_[start_, end_) and reading
 * more from the stream, until a frame is whole. A large frame still incomplete once its length is
 * known goes to readRest. Both report a stream that ends inside a frame as kIncompleteData.
 */
#include "vornsrv/request_reader.h"

#include <cstring>

#include "tovellib/codec.h"
#include "tovellib/utils.h"

namespace vornsrv {

constexpr size_t kInitialBuffer = 64 * 1024;

RequestReader::RequestReader(tovel::ByteStream& conn, size_t maxFrame)
    : conn_(conn), maxFrame_(maxFrame), buf_(kInitialBuffer) {}

tovel::Result<std::optional<std::vector<uint8_t>>> RequestReader::Next() {
  for (;;) {
    size_t have = end_ - start_;
    size_t need = 4;
    if (have >= 4) {
      // n has 64 bits so that adding 4 cannot wrap: a length of 0xffffffff is compared with the
      // limit as 4294967299, not as 3.
      uint64_t n = tovel::BytesToUint32(std::span<const uint8_t, 4>(buf_.data() + start_, 4));
      if (n + 4 > maxFrame_) return tovel::Fail(tovel::kTokenTooLong);
      need = n + 4;
      if (have >= need) {
        std::vector<uint8_t> payload(buf_.begin() + start_ + 4, buf_.begin() + start_ + need);
        start_ += need;
        return payload;
      }
      if (n >= kDirectFrame) return readRest(n);
    }
    if (buf_.size() - start_ < need) {  // make room: move the partial frame to the front, grow if needed
      std::memmove(buf_.data(), buf_.data() + start_, have);
      start_ = 0;
      end_ = have;
      if (buf_.size() < need) buf_.resize(need);
    }
    // need exceeds have here, so the span has room and a read of 0 bytes means the end of the
    // stream.
    auto r = conn_.Read({buf_.data() + end_, buf_.size() - end_});
    if (!r) return std::unexpected(r.error());
    if (*r == 0) {
      if (have > 0) return tovel::Fail(tovel::kIncompleteData);
      return std::optional<std::vector<uint8_t>>{};
    }
    end_ += *r;
  }
}

tovel::Result<std::optional<std::vector<uint8_t>>> RequestReader::readRest(size_t n) {
  // Next found the frame incomplete, so head is less than n and the buffer holds nothing beyond
  // this frame.
  const size_t head = end_ - start_ - 4;
  std::vector<uint8_t> payload(n);
  std::memcpy(payload.data(), buf_.data() + start_ + 4, head);
  start_ = end_ = 0;
  for (size_t got = head; got < n;) {
    auto r = conn_.Read({payload.data() + got, n - got});
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return tovel::Fail(tovel::kIncompleteData);
    got += *r;
  }
  return payload;
}

}  // namespace vornsrv
