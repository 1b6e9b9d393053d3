// The server's block store on its own (no TLS, no protocol): 256 MiB written
// as 1 MiB pushes of 256 sealed blocks into a new file, then written over in
// place, then removed. Besides MB/s it counts what the process wrote, from
// /proc/self/io: wchar (bytes handed to write calls) and write_bytes less
// cancelled_write_bytes (bytes for the disk, less dirty pages dropped before
// writeback), each per block pushed; the store is closed before the count
// ends, so a checkpoint it still owes is counted too.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vornsrv/sqlite/store.h"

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

// One data directory with one account and one file.
struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;
  uint64_t acc = 0, file = 0;

  Fixture() {
    char tmpl[] = "/var/tmp/vornsrv-store-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto s = OpenSqliteStore(std::make_shared<SqliteShared>(dir + "/vornsrv.db"));
    Check(s.has_value(), "open");
    store = std::move(*s);
    auto a = store->AddAccount("bench@example.org", "bench", 0, Format::V1, 1);
    Check(a.has_value(), "account");
    acc = *a;
    auto f = store->NewNode(acc, "/f", 0x81a4, {1, 0});
    Check(f.has_value(), "file");
    file = *f;
  }
  ~Fixture() {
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

BENCHMARK_MAIN();
