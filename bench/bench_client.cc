// The remote client against a scripted peer that answers at once, over TLS on
// loopback: small requests per second through Exec with 1, 8 and 64 callers,
// and 128-block Reads (decryption included) next to the raw TLS round trip of
// the same frames on the same kind of connection.
//
// Then the client's own work on 1 MiB (256 blocks) without a socket, against
// a server played in memory (AnsweringStream): a push sealed and framed, a
// read answer parsed and opened, and cached reads cold (every block new to the
// block cache store) and warm (every block in the store, answered by digest).
#include <benchmark/benchmark.h>
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tovelcli/block_cache_layer.h"
#include "tovelcli/carrier.h"
#include "tovelcli/ftpclient.h"
#include "tovelcli/seal/sealed_remote.h"
#include "tovelcli/testing/answering_stream.h"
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
  std::unique_ptr<tovelcli::Carrier> carrier;
  std::unique_ptr<tovelcli::BlockCacheLayer> cache;
  std::unique_ptr<tovelcli::seal::SealedRemote> remote;  // v1, as the blocks above
  tovelcli::SignalQueue signals;
  std::thread loop;
  std::string dir;

  ClientEnv() {
    char tmpl[] = "/tmp/bench-client-XXXXXX";
    dir = mkdtemp(tmpl);
    auto conn = tovelcli::Connect(peer.Addr(), "localhost");
    if (!conn) throw std::runtime_error(conn.error().msg);
    client = tovelcli::FtpClient::Init(std::move(*conn));
    carrier = std::make_unique<tovelcli::Carrier>(*client, tovelcli::SigninAnswer{});
    cache = tovelcli::BlockCacheLayer::Open(*carrier, dir + "/vorn.cache");
    auto layer = tovelcli::seal::SealedRemote::Make(*cache, key, tovelcli::seal::Format::V1);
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


// ---- The client's own work on 1 MiB, in memory ----

using tovelcli::testing::AnsweringStream;

// Under valgrind --tool=callgrind, ZeroCounts starts the counts afresh after
// a first untimed call and DumpCounts writes them out after the timed calls,
// so that the dump holds the timed calls' own instructions (every thread's),
// without set-up, one-time and tear-down costs: divide by the iterations
// reported. No-ops otherwise.
void ZeroCounts() {
#if __has_include(<valgrind/callgrind.h>)
  CALLGRIND_ZERO_STATS;
#endif
}
void DumpCounts() {
#if __has_include(<valgrind/callgrind.h>)
  CALLGRIND_DUMP_STATS;
#endif
}

constexpr uint64_t kMiBBlocks = 256;  // 1 MiB of 4 KiB blocks

std::string Digest(std::string_view data) {
  auto d = crypt::Sha256(crypt::AsBytes(data));
  return std::string(d.begin(), d.end());
}

// The 256 sealed (v1) blocks of a 1 MiB answer, index i holding byte 'a'+i%26.
const std::vector<std::string>& SealedMiB() {
  static const std::vector<std::string> blocks = [] {
    std::vector<std::string> out;
    auto key = BenchKey();
    for (uint64_t i = 0; i < kMiBBlocks; ++i) {
      std::string sealed;
      if (!crypt::EncryptTo(crypt::AsBytes(std::string(kBlockSize, char('a' + i % 26))), key, sealed))
        throw std::runtime_error("seal");
      out.push_back(std::move(sealed));
    }
    return out;
  }();
  return blocks;
}

// A CachedReadRes for fuuid: every block with its digest, with or without data.
std::string CachedAnswer(const std::string& fuuid, bool withData) {
  proto::CachedReadRes res;
  res.set_fuuid(fuuid);
  for (uint64_t i = 0; i < kMiBBlocks; ++i) {
    auto* e = res.add_offsets();
    e->set_offset(i);
    e->set_hash(Digest(SealedMiB()[i]));
    if (withData) e->set_data(SealedMiB()[i]);
  }
  return res.SerializeAsString();
}

// One client over an AnsweringStream with its loop running and the stack
// over it as the volume has it without the link (carrier, block cache layer,
// the v1 sealing layer), its block cache store in a fresh directory.
struct MemoryEnv {
  crypt::Key key = BenchKey();
  std::string dir;
  std::unique_ptr<tovelcli::FtpClient> client;
  std::unique_ptr<tovelcli::Carrier> carrier;
  std::unique_ptr<tovelcli::BlockCacheLayer> cache;
  std::unique_ptr<tovelcli::seal::SealedRemote> remote;
  tovelcli::SignalQueue signals;
  std::thread loop;

  bool ownDir = false;

  // The store in storeDir, or in a fresh directory removed at the end.
  explicit MemoryEnv(AnsweringStream::Answer answer, std::string storeDir = "") : dir(std::move(storeDir)) {
    if (dir.empty()) {
      char tmpl[] = "/tmp/bench-client-XXXXXX";
      dir = mkdtemp(tmpl);
      ownDir = true;
    }
    client = tovelcli::FtpClient::Init(std::make_unique<AnsweringStream>(std::move(answer)));
    carrier = std::make_unique<tovelcli::Carrier>(*client, tovelcli::SigninAnswer{});
    cache = tovelcli::BlockCacheLayer::Open(*carrier, dir + "/vorn.cache");
    remote = std::move(*tovelcli::seal::SealedRemote::Make(*cache, key, tovelcli::seal::Format::V1));
    loop = std::thread([this] { client->HandleRequests(signals); });
  }
  ~MemoryEnv() {
    signals.TryPost(SIGINT);
    loop.join();
    remote.reset();
    cache.reset();
    carrier.reset();
    client.reset();
    if (ownDir) std::filesystem::remove_all(dir);
  }
};

// Seal and frame a 1 MiB push: 256 plain blocks through the layer's Write.
void BM_SealFramePush1MiB(benchmark::State& state) {
  MemoryEnv env([](std::span<const uint8_t>) { return std::optional<std::string>(std::string()); });
  std::vector<tovelcli::FileBlock> plain;
  for (uint64_t i = 0; i < kMiBBlocks; ++i) plain.push_back({i, std::string(kBlockSize, char('a' + i % 26))});
  (void)env.remote->Write(9, plain);
  ZeroCounts();
  for (auto _ : state) {
    auto n = env.remote->Write(9, plain);
    if (!n || *n != kMiBBlocks) state.SkipWithError("write failed");
  }
  DumpCounts();
  state.SetBytesProcessed(state.iterations() * kMiBBlocks * kBlockSize);
}
BENCHMARK(BM_SealFramePush1MiB)->UseRealTime();

// Parse and open a 1 MiB read answer: the layer's plain Read.
void BM_ParseOpenRead1MiB(benchmark::State& state) {
  proto::ReadRes res;
  for (uint64_t i = 0; i < kMiBBlocks; ++i) {
    auto* b = res.add_blocks();
    b->set_offset(i);
    b->set_data(SealedMiB()[i]);
  }
  const std::string answer = res.SerializeAsString();
  MemoryEnv env([&](std::span<const uint8_t>) { return std::optional<std::string>(answer); });
  (void)env.remote->Read(9, 0, kMiBBlocks);
  ZeroCounts();
  for (auto _ : state) {
    auto blocks = env.remote->Read(9, 0, kMiBBlocks);
    if (!blocks || blocks->size() != kMiBBlocks) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(blocks);
  }
  DumpCounts();
  state.SetBytesProcessed(state.iterations() * kMiBBlocks * kBlockSize);
}
BENCHMARK(BM_ParseOpenRead1MiB)->UseRealTime();

// A cold cached read of 1 MiB: every call reads another file, so every block
// is new to the block cache store and goes into it.
void BM_CachedReadCold1MiB(benchmark::State& state) {
  const std::string blocks = CachedAnswer("", true);
  MemoryEnv env([&](std::span<const uint8_t> data) {
    proto::CachedRead req;
    req.ParseFromArray(data.data(), static_cast<int>(data.size()));
    proto::CachedReadRes fuuid;  // appended: the last fuuid field wins
    fuuid.set_fuuid("file-" + std::to_string(req.inode()));
    return std::optional<std::string>(blocks + fuuid.SerializeAsString());
  });
  uint64_t inode = 100;
  (void)env.remote->CachedRead(++inode, 0, kMiBBlocks);
  ZeroCounts();
  for (auto _ : state) {
    auto got = env.remote->CachedRead(++inode, 0, kMiBBlocks);
    if (!got || got->size() != kMiBBlocks) state.SkipWithError("cached read failed");
    benchmark::DoNotOptimize(got);
  }
  // Not timed: the store's writes, which the timed calls only queued; counted
  // under callgrind all the same.
  env.cache->Drain();
  DumpCounts();
  state.counters["dropped_bytes"] = double(env.cache->Stats().DroppedBytes());
  state.SetBytesProcessed(state.iterations() * kMiBBlocks * kBlockSize);
}
BENCHMARK(BM_CachedReadCold1MiB)->UseRealTime();

// A warm cached read of 1 MiB, as after a remount: a first client fills the
// block cache store and ends; a second one on the same store reads the range,
// answered by digests only.
void BM_CachedReadWarm1MiB(benchmark::State& state) {
  char tmpl[] = "/tmp/bench-client-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  {
    const std::string full = CachedAnswer("warm", true);
    MemoryEnv fill([&](std::span<const uint8_t>) { return std::optional<std::string>(full); }, dir);
    if (!fill.remote->CachedRead(7, 0, kMiBBlocks)) state.SkipWithError("filling the store failed");
  }
  const std::string digests = CachedAnswer("warm", false);
  {
    MemoryEnv env([&](std::span<const uint8_t>) { return std::optional<std::string>(digests); }, dir);
    (void)env.remote->CachedRead(7, 0, kMiBBlocks);
    ZeroCounts();
    for (auto _ : state) {
      auto got = env.remote->CachedRead(7, 0, kMiBBlocks);
      if (!got || got->size() != kMiBBlocks) state.SkipWithError("cached read failed");
      benchmark::DoNotOptimize(got);
    }
    DumpCounts();
  }
  state.SetBytesProcessed(state.iterations() * kMiBBlocks * kBlockSize);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CachedReadWarm1MiB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tovelcli::testing::TestCa();  // a throwaway CA, trusted through SSL_CERT_FILE
  ::setenv("VORNCLI_CACHE_LIMIT", "268435456", 0);  // the cold reads evict beyond 256 MiB
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
