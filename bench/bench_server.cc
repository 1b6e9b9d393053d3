// vornsrv on loopback TLS: GetStat requests per second with 1 and 16
// connections, and MB/s of Write and Read requests of 128 blocks; Write also
// counts the bytes the process sent to the disk per block (write_bytes less
// cancelled_write_bytes of /proc/self/io). The small changes a mount makes
// most (NewNode, RemoveNode, a Write of one block to a new file, Chmod,
// Utimens), GetStat by path, and a small file's Read beside another
// connection's changes, in requests per second over one connection,
// and the CPU time the whole process (client and server) spent per request
// (cpu_us, less sensitive than time to what else the machine runs); the
// changes carry an exactly-once ticket as the client sends them, and their
// paths are three levels deep with names as long as sealed ones.
//
// The backend is the embedded SQLite default unless VORN_BENCH_STORE (a
// postgresql:// URI), VORN_BENCH_BLOCKS (rados:POOL[/NS]) and
// VORN_BENCH_CEPH_CONF name the scale-out one; VORN_BENCH_FRONTENDS=2 serves
// it through two servers, the connections taking turns between them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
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
  // Changes from now on carry a ticket of a session of their own, each call
  // a new number in the next slot, as the client numbers its calls.
  void UseTickets() {
    static std::atomic<uint64_t> sessions{0};
    session_ = fmt::format("bench-session-{}-{}", ::getpid(), ++sessions);
  }

  template <class Res>
  bool Call(const google::protobuf::Message& req, Res& res) {
    proto::Packet p;
    p.set_id(++id_);
    if (!session_.empty()) {
      p.set_session(session_);
      p.set_slot(static_cast<uint32_t>(id_ % 64));
      p.set_seq(id_);
    }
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
  std::string session_;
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

// The CPU time of the whole process in the timed parts of a benchmark.
class CpuMeter {
 public:
  void Start() { start_ = Now(); }
  void Stop() { total_ += Now() - start_; }
  // Microseconds per iteration, as a counter of the state.
  void Report(benchmark::State& state) const {
    state.counters["cpu_us"] = total_ * 1e6 / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  }

 private:
  static double Now() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  double start_ = 0, total_ = 0;
};

// A name as long as a sealed one (a 16-byte nonce and tag, base64url).
std::string LongName(std::string_view prefix, uint64_t n) { return fmt::format("{}{:0>40}", prefix, n); }

// A directory three levels deep of its own for one benchmark, over c.
std::string MakeDirs(Conn& c, std::string_view bench) {
  std::string path;
  for (int level = 0; level < 2; ++level) {
    path += "/" + LongName(fmt::format("{}-{}-", bench, ::getpid()), level);
    proto::NewNode n;
    n.set_path(path);
    n.set_mode(0x41ed);
    proto::NewNodeRes res;
    if (!c.Call(n, res)) std::abort();
  }
  return path;
}

// A file in dir; its inode.
uint64_t MakeFile(Conn& c, const std::string& path) {
  proto::NewNode n;
  n.set_path(path);
  n.set_mode(0x81a4);
  proto::NewNodeRes res;
  return c.Call(n, res) ? res.inode() : 0;
}

// Each run's paths are new: a benchmark runs several times in one process.
uint64_t NextRun() {
  static std::atomic<uint64_t> run{0};
  return ++run;
}

void BM_NewNode(benchmark::State& state) {
  auto c = F().Connect();
  c->UseTickets();
  std::string dir = MakeDirs(*c, "new" + std::to_string(NextRun()));
  uint64_t n = 0;
  CpuMeter cpu;
  cpu.Start();
  for (auto _ : state)
    if (MakeFile(*c, dir + "/" + LongName("f", n++)) == 0) state.SkipWithError("NewNode failed");
  cpu.Stop();
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewNode)->UseRealTime();

void BM_RemoveNode(benchmark::State& state) {
  auto c = F().Connect();
  c->UseTickets();
  std::string dir = MakeDirs(*c, "rm" + std::to_string(NextRun()));
  uint64_t n = 0;
  proto::RemoveNodeRes res;
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    proto::RemoveNode r;
    r.set_path(dir + "/" + LongName("f", n++));
    if (MakeFile(*c, r.path()) == 0) state.SkipWithError("NewNode failed");
    state.ResumeTiming();
    cpu.Start();
    if (!c->Call(r, res)) state.SkipWithError("RemoveNode failed");
    cpu.Stop();
  }
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoveNode)->UseRealTime();

// A new file's first block, as a small file's close pushes it.
void BM_Write1(benchmark::State& state) {
  auto c = F().Connect();
  c->UseTickets();
  std::string dir = MakeDirs(*c, "w1-" + std::to_string(NextRun()));
  uint64_t n = 0;
  const std::string data(4112, 'b');
  proto::WriteRes res;
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    proto::Write w;
    w.set_inode(MakeFile(*c, dir + "/" + LongName("f", n++)));
    auto* b = w.add_blocks();
    b->set_offset(0);
    b->set_data(data);
    state.ResumeTiming();
    cpu.Start();
    if (!c->Call(w, res)) state.SkipWithError("Write failed");
    cpu.Stop();
  }
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Write1)->UseRealTime();

// Over one connection, or taking turns over two: each connection's server
// side then finds the database changed by the other at every request, as
// the connections of a busy server do.
void BM_Chmod(benchmark::State& state) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int64_t i = 0; i < state.range(0); ++i) {
    conns.push_back(F().Connect());
    conns.back()->UseTickets();
  }
  proto::Chmod m;
  m.set_path(MakeDirs(*conns[0], "chmod" + std::to_string(NextRun())) + "/" + LongName("f", 0));
  if (MakeFile(*conns[0], m.path()) == 0) state.SkipWithError("NewNode failed");
  uint32_t mode = 0;
  proto::ChmodRes res;
  CpuMeter cpu;
  cpu.Start();
  for (auto _ : state) {
    m.set_mode(0x81a4 ^ (mode & 1));
    if (!conns[mode++ % conns.size()]->Call(m, res)) state.SkipWithError("Chmod failed");
  }
  cpu.Stop();
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Chmod)->Arg(1)->Arg(2)->UseRealTime();

void BM_Utimens(benchmark::State& state) {
  auto c = F().Connect();
  c->UseTickets();
  proto::Utimens u;
  u.set_path(MakeDirs(*c, "utimens" + std::to_string(NextRun())) + "/" + LongName("f", 0));
  if (MakeFile(*c, u.path()) == 0) state.SkipWithError("NewNode failed");
  int32_t nanos = 0;
  proto::UtimensRes res;
  CpuMeter cpu;
  cpu.Start();
  for (auto _ : state) {
    *u.mutable_atime() = Stamp(tovel::WallClockNow().sec, ++nanos);
    *u.mutable_mtime() = u.atime();
    if (!c->Call(u, res)) state.SkipWithError("Utimens failed");
  }
  cpu.Stop();
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Utimens)->UseRealTime();

// Reading a small file (8 blocks, kept inside the database) while another
// connection changes the tree: each read finds the database changed.
void BM_ReadSmall(benchmark::State& state) {
  auto c = F().Connect();
  auto other = F().Connect();
  other->UseTickets();
  std::string dir = MakeDirs(*c, "readsmall" + std::to_string(NextRun()));
  proto::Read r;
  r.set_inode(MakeFile(*c, dir + "/" + LongName("f", 0)));
  r.set_count(8);
  proto::Write w;
  w.set_inode(r.inode());
  for (uint64_t i = 0; i < 8; ++i) {
    auto* b = w.add_blocks();
    b->set_offset(i);
    b->set_data(std::string(4112, 'b'));
  }
  proto::WriteRes wr;
  if (!c->Call(w, wr)) state.SkipWithError("Write failed");
  proto::Chmod m;
  m.set_path(dir + "/" + LongName("g", 0));
  if (MakeFile(*c, m.path()) == 0) state.SkipWithError("NewNode failed");
  uint32_t mode = 0;
  proto::ReadRes res;
  proto::ChmodRes mr;
  CpuMeter cpu;
  cpu.Start();
  for (auto _ : state) {
    m.set_mode(0x81a4 ^ (mode++ & 1));
    if (!other->Call(m, mr)) state.SkipWithError("Chmod failed");
    if (!c->Call(r, res) || res.blocks_size() != 8) state.SkipWithError("Read failed");
  }
  cpu.Stop();
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadSmall)->UseRealTime();

void BM_StatPath(benchmark::State& state) {
  auto c = F().Connect();
  proto::GetStat g;
  g.set_path(MakeDirs(*c, "stat" + std::to_string(NextRun())) + "/" + LongName("f", 0));
  if (MakeFile(*c, g.path()) == 0) state.SkipWithError("NewNode failed");
  proto::GetStatRes res;
  CpuMeter cpu;
  cpu.Start();
  for (auto _ : state)
    if (!c->Call(g, res)) state.SkipWithError("GetStat failed");
  cpu.Stop();
  cpu.Report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatPath)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
