// The server's block store on its own (no TLS, no protocol): 256 MiB written
// as 1 MiB pushes of 256 sealed blocks into a new file, then written over in
// place, then removed. Besides MB/s it counts what the process wrote, from
// /proc/self/io: wchar (bytes handed to write calls) and write_bytes less
// cancelled_write_bytes (bytes for the disk, less dirty pages dropped before
// writeback), each per block pushed; the store is closed before the count
// ends, so a checkpoint it still owes is counted too.
//
// By default the store is SQLite in a new data directory. Backend settings
// as vornsrv takes them (--store URL, --blocks rados:POOL[/NAMESPACE],
// --store-password-file, --ceph-conf, --ceph-user) run the same benchmarks on
// the scale-out backend: each fixture makes an account of its own there and
// removes its file after. Writes counted there are those of this process
// only; the database's and the OSDs' own are not.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vornsrv/open_backend.h"
#include "vornsrv/config.h"

namespace {

using namespace vornsrv;

constexpr uint64_t kBlocksPerPush = 256;  // 1 MiB of plaintext
constexpr uint64_t kPushes = 256;          // 256 MiB
constexpr size_t kSealed = 4112;

struct Io {
  double wchar = 0, writeBytes = 0;  // write_bytes less cancelled_write_bytes
};

Io ReadIo() {
  Io io;
  std::ifstream f("/proc/self/io");
  std::string key;
  double value = 0;
  while (f >> key >> value) {
    if (key == "wchar:") io.wchar = value;
    if (key == "write_bytes:") io.writeBytes += value;
    if (key == "cancelled_write_bytes:") io.writeBytes -= value;
  }
  return io;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "{} failed\n", what);
    std::abort();
  }
}

// The backend settings of the command line (empty: SQLite); set once in main.
StoreSettings& Settings() {
  static StoreSettings settings;
  return settings;
}

// One data directory with one account and one file.
struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;
  uint64_t acc = 0, file = 0;

  Fixture() {
    char tmpl[] = "/var/tmp/vornsrv-store-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto backend = OpenBackend(dir, Settings());
    if (!backend) fmt::print(stderr, "{}\n", backend.error().msg);
    Check(backend.has_value(), "backend");
    auto s = (*backend)->Open();
    Check(s.has_value(), "open");
    store = std::move(*s);
    // An account of its own: a shared backend keeps the fixtures' accounts.
    auto a = store->AddAccount(fmt::format("bench-{}@example.org", dir.substr(dir.rfind('-') + 1)), "bench", 0,
                               Format::V1, 1);
    Check(a.has_value(), "account");
    acc = *a;
    auto f = store->NewNode(acc, "/f", 0x81a4, {1, 0});
    Check(f.has_value(), "file");
    file = *f;
  }
  ~Fixture() {
    if (store && !Settings().store.empty() && Settings().store != "sqlite")
      (void)store->RemoveNode(acc, "/f", false, {4, 0});  // gives the shared backend its room back
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void Push(uint64_t first, char fill) {
    static std::string data;
    data.assign(kBlocksPerPush * kSealed, fill);
    std::vector<BlockIn> blocks(kBlocksPerPush);
    for (uint64_t i = 0; i < kBlocksPerPush; ++i)
      blocks[i] = {first + i, std::string_view(data).substr(i * kSealed, kSealed)};
    Check(store->Write(acc, file, blocks, {2, 0}).has_value(), "write");
  }
  void WriteAll(char fill) {
    for (uint64_t p = 0; p < kPushes; ++p) Push(p * kBlocksPerPush, fill);
  }
};

void Report(benchmark::State& state, const Io& before, const Io& after) {
  double blocks = static_cast<double>(kPushes * kBlocksPerPush);
  state.counters["wchar_per_block"] = (after.wchar - before.wchar) / blocks;
  state.counters["disk_per_block"] = (after.writeBytes - before.writeBytes) / blocks;
  state.SetBytesProcessed(static_cast<int64_t>(kPushes * kBlocksPerPush * 4096));
}

// A new file, pushed from start to end.
void BM_StoreWrite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<Fixture>();
    Io before = ReadIo();
    state.ResumeTiming();
    f->WriteAll('a');
    state.PauseTiming();
    f->store.reset();  // closing checkpoints what the WAL still holds
    Report(state, before, ReadIo());
    f.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreWrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same file written over once more, then flushed.
void BM_StoreOverwrite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<Fixture>();
    f->WriteAll('a');
    Check(f->store->Sync(f->acc, f->file).has_value(), "sync");
    Io before = ReadIo();
    state.ResumeTiming();
    f->WriteAll('b');
    Check(f->store->Sync(f->acc, f->file).has_value(), "sync");
    state.PauseTiming();
    f->store.reset();
    Report(state, before, ReadIo());
    f.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreOverwrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Removing the 256 MiB file: how long the request takes.
void BM_StoreRemove(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<Fixture>();
    f->WriteAll('a');
    state.ResumeTiming();
    Check(f->store->RemoveNode(f->acc, "/f", false, {3, 0}).has_value(), "remove");
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreRemove)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The backend settings are taken out before Google Benchmark reads the rest.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string name = a.starts_with("--") ? a.substr(2, a.find('=') == std::string::npos ? std::string::npos
                                                                                           : a.find('=') - 2)
                                           : "";
    bool isSetting = false;
    for (const char* n : kSettingNames) isSetting = isSetting || name == n;
    if (!isSetting) {
      rest.push_back(argv[i]);
      continue;
    }
    std::string value;
    if (auto eq = a.find('='); eq != std::string::npos) value = a.substr(eq + 1);
    else if (i + 1 < argc) value = argv[++i];
    if (auto r = CheckSetting(name, value); !r) {
      fmt::print(stderr, "--{}: {}\n", name, r.error().msg);
      return 2;
    }
    SetSetting(Settings(), name, value);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 2;
  benchmark::AddCustomContext("store", Settings().store.empty() ? "sqlite" : Settings().store);
  benchmark::AddCustomContext("blocks", Settings().blocks.empty() ? "with the metadata" : Settings().blocks);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
