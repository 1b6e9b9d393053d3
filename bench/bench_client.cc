// The remote client against a scripted peer that answers at once, over TLS on
// loopback: small requests per second through Exec with 1, 8 and 64 callers,
// and 128-block Reads (decryption included) next to the raw TLS round trip of
// the same frames on the same kind of connection.
#include <benchmark/benchmark.h>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tovelcli/ftpclient.h"
#include "tovelcli/seal/sealed_remote.h"
#include "tovelcli/testing/tls_peer.h"
#include "tovellib/codec.h"

namespace {

using tovelcli::testing::PeerConn;
using tovelcli::testing::ScriptedPeer;
namespace crypt = tovel::crypt;

constexpr uint64_t kBlocks = 128;
constexpr size_t kBlockSize = 4096;

crypt::Key BenchKey() {
  crypt::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i + 1);
  return k;
}

// The ReadRes of 128 full encrypted blocks, serialised once.
const std::string& ReadResponse() {
  static const std::string bytes = [] {
    auto key = BenchKey();
    proto::ReadRes res;
    std::string plain(kBlockSize, 'p');
    for (uint64_t i = 0; i < kBlocks; ++i) {
      auto sealed = crypt::Encrypt(crypt::AsBytes(plain), key);
      auto* b = res.add_blocks();
      b->set_offset(i);
      b->set_data(std::string(sealed->begin(), sealed->end()));
    }
    return res.SerializeAsString();
  }();
  return bytes;
}

// Answers a Read with the 128 blocks and everything else with an empty response.
void AnswerAtOnce(PeerConn& c) {
  const uint64_t readHash = tovel::FuncHashOfName("Read");
  const std::string& blocks = ReadResponse();
  while (auto p = c.Recv()) {
    proto::Packet out;
    out.set_id(p->id());
    if (p->funchash() == readHash) out.set_data(blocks);
    if (!tovel::SendPack(c.Stream(), out)) return;
  }
}

// One peer and one connected client with its loop running, for the whole run.
struct ClientEnv {
  crypt::Key key = BenchKey();
  ScriptedPeer peer{AnswerAtOnce};
  std::unique_ptr<tovelcli::FtpClient> client;
  std::unique_ptr<tovelcli::seal::SealedRemote> remote;  // v1, as the blocks above
  tovelcli::SignalQueue signals;
  std::thread loop;
  std::string dir;

  ClientEnv() {
    char tmpl[] = "/tmp/bench-client-XXXXXX";
    dir = mkdtemp(tmpl);
    auto conn = tovelcli::Connect(peer.Addr(), "localhost");
    if (!conn) throw std::runtime_error(conn.error().msg);
    client = tovelcli::FtpClient::Init(std::move(*conn), dir + "/vorn.cache");
    auto layer = tovelcli::seal::SealedRemote::Make(client->Wire(), key, tovelcli::seal::Format::V1);
    if (!layer) throw std::runtime_error(layer.error().msg);
    remote = std::move(*layer);
    loop = std::thread([this] { client->HandleRequests(signals); });
  }
  ~ClientEnv() {
    signals.TryPost(SIGINT);
    loop.join();
  }
};

ClientEnv& Env() {
  static ClientEnv env;
  return env;
}

void BM_SmallRequests(benchmark::State& state) {
  auto& client = *Env().client;
  for (auto _ : state) {
    proto::Flush req;
    req.set_inode(7);
    proto::FlushRes res;
    if (!client.Exec(req, res)) state.SkipWithError("exec failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallRequests)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void BM_Read128Blocks(benchmark::State& state) {
  auto& remote = *Env().remote;
  for (auto _ : state) {
    auto blocks = remote.Read(5, 0, kBlocks);
    if (!blocks || blocks->size() != kBlocks) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlockSize);
}
BENCHMARK(BM_Read128Blocks)->Threads(1)->Threads(4)->UseRealTime();

// The same exchange without the client: a Read packet out, the 128-block
// frame back, read by the same framing on the same kind of TLS connection.
// Bytes counted as the plain-text bytes the Read delivers, for comparison.
void BM_RawTlsRoundTrip(benchmark::State& state) {
  ScriptedPeer peer(AnswerAtOnce);
  auto conn = tovel::TlsDial(peer.Addr(), "localhost");
  if (!conn) {
    state.SkipWithError(conn.error().msg.c_str());
    return;
  }
  tovel::FrameReader reader(**conn);
  proto::Packet req;
  req.set_funchash(tovel::FuncHashOfName("Read"));
  uint64_t id = 0;
  for (auto _ : state) {
    req.set_id(++id);
    if (!tovel::SendPack(**conn, req)) state.SkipWithError("write failed");
    auto frame = reader.Next();
    if (!frame || !*frame) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlockSize);
  (*conn)->Close();
}
BENCHMARK(BM_RawTlsRoundTrip)->UseRealTime();

// Bulk TLS throughput of one loopback connection: the peer streams the frame
// over and over; the client only reads.
void BM_RawTlsStream(benchmark::State& state) {
  ScriptedPeer peer([](PeerConn& c) {
    proto::Packet out;
    out.set_data(ReadResponse());
    auto frame = *tovel::FramePacket(out);
    while (c.SendRaw(frame)) {
    }
  });
  auto conn = tovel::TlsDial(peer.Addr(), "localhost");
  if (!conn) {
    state.SkipWithError(conn.error().msg.c_str());
    return;
  }
  tovel::FrameReader reader(**conn);
  for (auto _ : state) {
    auto frame = reader.Next();
    if (!frame || !*frame) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * kBlockSize);
  (*conn)->Close();
}
BENCHMARK(BM_RawTlsStream)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tovelcli::testing::TestCa();  // a throwaway CA, trusted through SSL_CERT_FILE
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
