// vornsrv on loopback TLS: GetStat requests per second with 1 and 16
// connections, and MB/s of Write and Read requests of 128 blocks; Write also
// counts the bytes the process sent to the disk per block (write_bytes less
// cancelled_write_bytes of /proc/self/io).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "tovellib/codec.h"
#include "tovellib/crypt/crypt.h"
#include "tovellib/tls.h"
#include "vornsrv/admin.h"
#include "vornsrv/server.h"

namespace {

namespace crypt = tovel::crypt;

class Conn {
 public:
  explicit Conn(uint16_t port) {
    auto s = tovel::TlsDial("127.0.0.1:" + std::to_string(port), "");
    if (!s) {
      fmt::print(stderr, "dial: {}\n", s.error().msg);
      std::abort();
    }
    stream_ = std::move(*s);
    reader_ = std::make_unique<tovel::FrameReader>(*stream_, 16 << 20);
  }
  template <class Res>
  bool Call(const google::protobuf::Message& req, Res& res) {
    proto::Packet p;
    p.set_id(++id_);
    p.set_funchash(tovel::GetFuncHashVal(req));
    p.set_data(req.SerializeAsString());
    if (!tovel::SendPack(*stream_, p)) return false;
    auto f = reader_->Next();
    if (!f || !*f || !p.ParseFromArray((*f)->data(), static_cast<int>((*f)->size()))) return false;
    return res.ParseFromString(p.data()) && res.h().code() == 0;
  }

 private:
  std::unique_ptr<tovel::TlsStream> stream_;
  std::unique_ptr<tovel::FrameReader> reader_;
  uint64_t id_ = 0;
};

// Bytes dirtied for the disk less those dropped before writeback (a file
// truncated or removed while its pages were still dirty).
double DiskBytesWritten() {
  std::ifstream f("/proc/self/io");
  std::string key;
  double value = 0, written = 0, cancelled = 0;
  while (f >> key >> value) {
    if (key == "write_bytes:") written = value;
    if (key == "cancelled_write_bytes:") cancelled = value;
  }
  return written - cancelled;
}

google::protobuf::Timestamp Stamp(int64_t sec, int32_t nanos) {
  google::protobuf::Timestamp t;
  t.set_seconds(sec);
  t.set_nanos(nanos);
  return t;
}

// One server for the whole run, with one enrolled key and one file of 128 blocks.
struct Fixture {
  std::string dir;
  std::unique_ptr<vornsrv::Server> server;
  crypt::PKey key;
  uint64_t keyId = 0;
  uint64_t file = 0;
  std::mutex mu;
  int32_t nanos = 0;

  Fixture() {
    char tmpl[] = "/tmp/vornsrv-bench-XXXXXX";
    dir = std::string(::mkdtemp(tmpl)) + "/data";
    if (!vornsrv::InitDataDir(dir, {"127.0.0.1"})) std::abort();
    auto code = vornsrv::AddAccount(dir, {"bench@example.org", "bench", "default", 0}, vornsrv::SystemTime().sec);
    vornsrv::ServerOptions opts;
    opts.dataDir = dir;
    opts.listen = "127.0.0.1:0";
    auto s = vornsrv::Server::Start(opts);
    if (!code || !s) std::abort();
    server = std::move(*s);
    ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);

    key = std::move(*crypt::NewSigningKey());
    proto::Signup up;
    auto pub = crypt::MarshalPKIXPublicKey(key.get());
    auto raw = crypt::HexDecode(*code);
    up.mutable_data()->set_publickey(std::string(pub->begin(), pub->end()));
    up.mutable_data()->set_code(std::string(raw->begin(), raw->end()));
    *up.mutable_data()->mutable_time() = Stamp(vornsrv::SystemTime().sec, 1);
    auto sig = crypt::Sign(crypt::AsBytes(up.data().SerializeAsString()), key.get());
    up.set_sign(std::string(sig->begin(), sig->end()));
    Conn c(server->Port());
    proto::SignupRes res;
    if (!c.Call(up, res)) std::abort();
    keyId = res.keyid();

    auto conn = Connect();
    proto::NewNode n;
    n.set_path("/bench");
    n.set_mode(0x81a4);
    proto::NewNodeRes nr;
    if (!conn->Call(n, nr)) std::abort();
    file = nr.inode();
  }
  ~Fixture() {
    server->Stop();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir).parent_path(), ec);
  }

  std::unique_ptr<Conn> Connect() {
    auto c = std::make_unique<Conn>(server->Port());
    proto::Signin in;
    in.mutable_data()->set_keyid(keyId);
    {
      std::lock_guard lock(mu);
      *in.mutable_data()->mutable_time() = Stamp(vornsrv::SystemTime().sec, ++nanos);
    }
    auto sig = crypt::Sign(crypt::AsBytes(in.data().SerializeAsString()), key.get());
    in.set_sign(std::string(sig->begin(), sig->end()));
    proto::SigninRes res;
    if (!c->Call(in, res)) std::abort();
    return c;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

proto::Write Write128(uint64_t inode, uint64_t first) {
  proto::Write w;
  w.set_inode(inode);
  std::string data(4112, 'b');
  for (uint64_t i = 0; i < 128; ++i) {
    auto* b = w.add_blocks();
    b->set_offset(first + i);
    b->set_data(data);
  }
  return w;
}

void BM_GetStat(benchmark::State& state) {
  auto c = F().Connect();
  proto::GetStat g;
  g.set_inode(F().file);
  proto::GetStatRes res;
  for (auto _ : state)
    if (!c->Call(g, res)) state.SkipWithError("GetStat failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStat)->Threads(1)->Threads(16)->UseRealTime();

void BM_Write128(benchmark::State& state) {
  auto c = F().Connect();
  proto::NewNode n;
  n.set_path("/w" + std::to_string(state.thread_index()) + "-" + std::to_string(state.max_iterations));
  n.set_mode(0x81a4);
  proto::NewNodeRes nr;
  c->Call(n, nr);
  uint64_t round = 0;
  proto::WriteRes res;
  double before = DiskBytesWritten();
  for (auto _ : state) {
    state.PauseTiming();
    proto::Write w = Write128(nr.inode() ? nr.inode() : F().file, (round++ % 16) * 128);
    state.ResumeTiming();
    if (!c->Call(w, res)) state.SkipWithError("Write failed");
  }
  state.SetBytesProcessed(state.iterations() * 128 * 4096);
  state.counters["disk_per_block"] = (DiskBytesWritten() - before) / static_cast<double>(state.iterations() * 128);
}
BENCHMARK(BM_Write128)->UseRealTime();

void BM_Read128(benchmark::State& state) {
  auto c = F().Connect();
  proto::WriteRes wr;
  if (!c->Call(Write128(F().file, 0), wr)) state.SkipWithError("Write failed");
  proto::Read r;
  r.set_inode(F().file);
  r.set_count(128);
  proto::ReadRes res;
  for (auto _ : state) {
    if (!c->Call(r, res) || res.blocks_size() != 128) state.SkipWithError("Read failed");
  }
  state.SetBytesProcessed(state.iterations() * 128 * 4096);
}
BENCHMARK(BM_Read128)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
