// vornsrv on loopback TLS: GetStat requests per second with 1 and 16
// connections, and MB/s of Write and Read requests of 128 blocks; Write also
// counts the bytes the process sent to the disk per block (write_bytes less
// cancelled_write_bytes of /proc/self/io).
//
// The backend is the embedded SQLite default unless VORN_BENCH_STORE (a
// postgresql:// URI), VORN_BENCH_BLOCKS (rados:POOL[/NS]) and
// VORN_BENCH_CEPH_CONF name the scale-out one; VORN_BENCH_FRONTENDS=2 serves
// it through two servers, the connections taking turns between them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "tovellib/codec.h"
#include "tovellib/crypt/crypt.h"
#include "tovellib/time_convert.h"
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

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The servers for the whole run (one, or two on one backend), with one
// enrolled key and one file of 128 blocks.
struct Fixture {
  std::string dir;
  std::vector<std::unique_ptr<vornsrv::Server>> servers;
  crypt::PKey key;
  uint64_t keyId = 0;
  uint64_t file = 0;
  std::mutex mu;
  int32_t nanos = 0;
  size_t turn = 0;

  Fixture() {
    char tmpl[] = "/tmp/vornsrv-bench-XXXXXX";
    dir = std::string(::mkdtemp(tmpl)) + "/data";
    vornsrv::StoreSettings settings;
    settings.store = EnvOr("VORN_BENCH_STORE");
    settings.blocks = EnvOr("VORN_BENCH_BLOCKS");
    settings.cephConf = EnvOr("VORN_BENCH_CEPH_CONF");
    if (auto r = vornsrv::InitDataDir(dir, {"127.0.0.1"}, settings); !r) {
      fmt::print(stderr, "init: {}\n", r.error().msg);
      std::abort();
    }
    // An account of its own per run, so that runs on a shared backend do not meet.
    const std::string email = fmt::format("bench-{}@example.org", ::getpid() ^ tovel::WallClockNow().nsec);
    auto code = vornsrv::AddAccount(dir, {email, "bench", "default", 0}, tovel::WallClockNow().sec, settings);
    if (!code) std::abort();
    const int frontends = EnvOr("VORN_BENCH_FRONTENDS") == "2" ? 2 : 1;
    for (int i = 0; i < frontends; ++i) {
      vornsrv::ServerOptions opts;
      opts.dataDir = dir;
      opts.listen = "127.0.0.1:0";
      opts.store = settings;
      auto s = vornsrv::Server::Start(opts);
      if (!s) std::abort();
      servers.push_back(std::move(*s));
    }
    ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);

    key = std::move(*crypt::NewSigningKey());
    proto::Signup up;
    auto pub = crypt::MarshalPKIXPublicKey(key.get());
    auto raw = crypt::HexDecode(*code);
    up.mutable_data()->set_publickey(std::string(pub->begin(), pub->end()));
    up.mutable_data()->set_code(std::string(raw->begin(), raw->end()));
    *up.mutable_data()->mutable_time() = Stamp(tovel::WallClockNow().sec, 1);
    auto sig = crypt::Sign(crypt::AsBytes(up.data().SerializeAsString()), key.get());
    up.set_sign(std::string(sig->begin(), sig->end()));
    Conn c(servers.front()->Port());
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
    for (auto& s : servers) s->Stop();
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir).parent_path(), ec);
  }

  std::unique_ptr<Conn> Connect() {
    proto::Signin in;
    in.mutable_data()->set_keyid(keyId);
    uint16_t port = 0;
    {
      std::lock_guard lock(mu);
      *in.mutable_data()->mutable_time() = Stamp(tovel::WallClockNow().sec, ++nanos);
      port = servers[turn++ % servers.size()]->Port();
    }
    auto c = std::make_unique<Conn>(port);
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
