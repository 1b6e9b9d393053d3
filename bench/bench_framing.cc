// Framing and decoding of a full read response: 128 blocks of 4112 bytes (a
// 4096-byte block with its encryption overhead) in one packet, as the client
// receives it. Reports bytes of frame per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "tovellib/codec.h"
#include "tovellib/proto/packet.pb.h"

namespace {

constexpr int kBlocks = 128;
constexpr size_t kBlockBytes = 4112;

proto::Packet ReadResponsePacket() {
  proto::ReadRes res;
  res.mutable_h();
  for (int i = 0; i < kBlocks; ++i) {
    auto* b = res.add_blocks();
    b->set_offset(static_cast<uint64_t>(i));
    b->set_data(std::string(kBlockBytes, static_cast<char>(i)));
  }
  proto::Packet pack;
  pack.set_id(12345);
  pack.set_data(res.SerializeAsString());
  return pack;
}

// Replays one frame, again and again, in reads of at most 64 KiB (roughly what
// a TLS connection hands over).
class ReplayStream : public tovel::ByteStream {
 public:
  explicit ReplayStream(std::string frame) : frame_(std::move(frame)) {}
  tovel::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == frame_.size()) pos_ = 0;
    size_t n = std::min({buf.size(), size_t{64 * 1024}, frame_.size() - pos_});
    std::copy_n(frame_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  tovel::Result<void> Write(std::span<const uint8_t>) override { return {}; }
  void Close() override {}

 private:
  std::string frame_;
  size_t pos_ = 0;
};

void BM_FramePacket(benchmark::State& state) {
  proto::Packet pack = ReadResponsePacket();
  size_t bytes = 0;
  for (auto _ : state) {
    auto frame = tovel::FramePacket(pack);
    benchmark::DoNotOptimize(frame->data());
    bytes += frame->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FramePacket);

void BM_ReceiveAndDecodeReadRes(benchmark::State& state) {
  auto frame = tovel::FramePacket(ReadResponsePacket());
  ReplayStream conn(*frame);
  tovel::FrameReader reader(conn);
  size_t bytes = 0;
  for (auto _ : state) {
    auto token = reader.Next();
    if (!token || !*token) {
      state.SkipWithError("frame reader stopped");
      break;
    }
    proto::Packet pack;
    proto::ReadRes res;
    bool ok = pack.ParseFromArray((*token)->data(), static_cast<int>((*token)->size())) &&
              res.ParseFromString(pack.data()) && res.blocks_size() == kBlocks;
    if (!ok) {
      state.SkipWithError("decode failed");
      break;
    }
    bytes += (*token)->size() + 4;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReceiveAndDecodeReadRes);

// Both directions per iteration: what one read costs in framing end to end.
void BM_RoundTrip(benchmark::State& state) {
  proto::Packet pack = ReadResponsePacket();
  size_t bytes = 0;
  for (auto _ : state) {
    auto frame = tovel::FramePacket(pack);
    tovel::SplitResult cut = tovel::SplitFunc(
        {reinterpret_cast<const uint8_t*>(frame->data()), frame->size()}, false);
    proto::Packet back;
    proto::ReadRes res;
    bool ok = cut.token && back.ParseFromArray(cut.token->data(), static_cast<int>(cut.token->size())) &&
              res.ParseFromString(back.data());
    benchmark::DoNotOptimize(ok);
    bytes += frame->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RoundTrip);

}  // namespace

BENCHMARK_MAIN();
