/*
 * Runs RequestReader over an in-memory stream and compares the payloads it cuts with those framed.
 * The chunk size decides where reads split the frames; the error cases break off the wire or
 * exceed the limit.
 */
#include "vornsrv/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace vornsrv {
namespace {

// Hands out its bytes at most chunk bytes per Read, then the end.
class ChunkStream : public tovel::ByteStream {
 public:
  ChunkStream(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  tovel::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Once data_ is used up n is 0, which the reader takes as the end of the stream.
    size_t n = std::min({chunk_, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  tovel::Result<void> Write(std::span<const uint8_t>) override { return {}; }
  void Close() override {}

 private:
  std::string data_;
  size_t chunk_, pos_ = 0;
};

std::string Frame(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  // The length goes out high byte first: 200'000 is 0x00030d40, sent as 00 03 0d 40.
  std::string f{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return f + payload;
}

TEST(RequestReader, CutsFramesWhateverTheChunking) {
  std::string big(200'000, 'b');  // larger than the initial buffer
  std::string wire = Frame("one") + Frame("") + Frame(big) + Frame("two");
  // With chunk 1 the length itself arrives in pieces and big goes to readRest with no payload byte
  // buffered; with 1 << 20 the first read fills the buffer with both small frames and the head of
  // big.
  for (size_t chunk : {1, 3, 4096, 1 << 20}) {
    ChunkStream s(wire, chunk);
    RequestReader r(s, 300'000);
    std::vector<std::string> got;
    for (;;) {
      auto f = r.Next();
      ASSERT_TRUE(f) << f.error().msg;
      if (!*f) break;
      got.emplace_back((*f)->begin(), (*f)->end());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "", big, "two"})) << chunk;
  }
}

TEST(RequestReader, Errors) {
  struct Case {
    const char* name;
    std::string wire;
    size_t max;
  } cases[] = {
      {"frame over the limit", Frame(std::string(100, 'x')), 103},
      {"end inside the length", std::string("\0\0", 2), 100},
      {"end inside the payload", Frame("abcdef").substr(0, 7), 100},
      {"end inside a large payload", Frame(std::string(100'000, 'x')).substr(0, 80'000), 200'000},
  };
  for (const auto& c : cases) {
    ChunkStream s(c.wire, 1000);
    RequestReader r(s, c.max);
    EXPECT_FALSE(r.Next()) << c.name;
  }
  // The limit includes the length: 96 + 4 is exactly 100 and passes, while 100 + 4 above exceeds
  // 103.
  ChunkStream exact(Frame(std::string(96, 'x')), 1000);
  RequestReader r(exact, 100);
  auto f = r.Next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->size(), 96u);
}

}  // namespace
}  // namespace vornsrv
