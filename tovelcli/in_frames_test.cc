#include "tovelcli/in_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tovelcli {
namespace {

// A stream that hands out its bytes in pieces of at most `chunk`.
class ChunkedStream final : public tovel::ByteStream {
 public:
  ChunkedStream(std::string bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  tovel::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), chunk_, bytes_.size() - at_});
    std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  tovel::Result<void> Write(std::span<const uint8_t>) override { return {}; }
  void Close() override {}

 private:
  std::string bytes_;
  size_t chunk_;
  size_t at_ = 0;
};

std::string Frame(size_t n, char fill) {
  std::string f = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return f + std::string(n, fill);
}

// Everything a reader makes of a stream: the frames, then how it ended.
template <class Reader>
std::string Cut(Reader& reader) {
  std::string out;
  for (;;) {
    auto next = reader.Next();
    if (!next) return out + "error: " + next.error().msg;
    if (!next->has_value()) return out + "end";
    std::span<const uint8_t> bytes;
    if constexpr (std::is_same_v<Reader, InFrames>) bytes = (*next)->Span();
    else bytes = **next;
    out += std::to_string(bytes.size()) + ":" + std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()).substr(0, 3) + ",";
  }
}

// The same frames and the same end as the framing's reader, whether a frame
// fits the staging buffer or not, and however the stream splits its bytes.
TEST(InFrames, CutsWhatTheFrameReaderCuts) {
  constexpr size_t kLimit = 1024, kStage = 64;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"small frames", Frame(3, 'a') + Frame(0, 'x') + Frame(10, 'b')},
      {"frames larger than the staging buffer", Frame(200, 'c') + Frame(5, 'd') + Frame(kLimit - 4, 'e')},
      {"frame cut short", Frame(10, 'f').substr(0, 9)},
      {"large frame cut short", Frame(300, 'g').substr(0, 250)},
      {"length cut short", Frame(3, 'h') + std::string("\0\0", 2)},
      {"frame over the limit", Frame(5, 'i') + Frame(kLimit - 3, 'j')},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1, 7, 64, 5000}) {
      ChunkedStream a(c.bytes, chunk), b(c.bytes, chunk);
      tovel::FrameReader want(a, kLimit);
      InFrames got(b, kLimit, kStage);
      EXPECT_EQ(Cut(got), Cut(want)) << c.what << ", pieces of " << chunk;
    }
  }
}

}  // namespace
}  // namespace tovelcli
