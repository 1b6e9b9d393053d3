/*
 * Exercises block storage in a Ceph pool at three levels: parsing of the pool setting, mapping of
 * errno values, and a live store. The first tests need no cluster; those on the fixture take one
 * from the environment and are skipped without it. Each live test builds settings, opens a backend
 * from them, asks it for a store, and then writes, reads and removes objects through that store. A
 * namespace made for each test keeps its objects apart from those of other tests and earlier runs
 * in the same pool.
 */
#include "vornsrv/rados/objects.h"

#include <gtest/gtest.h>
#include <rados/librados.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vornsrv/rados/errors.h"
#include "vornsrv/rados/handles.h"

namespace vornsrv {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The pool ends at the first slash and the rest is the namespace, so "rados:vorn/a/b" gives pool
// "vorn" and namespace "a/b". A slash with nothing after it is refused instead of meaning the
// default namespace, the prefix is matched by case, and a newline in the pool name is refused.
TEST(RadosBlocksSetting, Parses) {
  struct Case {
    const char* text;
    bool ok;
    const char* pool;
    const char* ns;
  };
  const Case cases[] = {
      {"rados:vorn", true, "vorn", ""},
      {"rados:vorn/tenant-a", true, "vorn", "tenant-a"},
      {"rados:vorn/a/b", true, "vorn", "a/b"},
      {"rados:", false, "", ""},
      {"rados:/ns", false, "", ""},
      {"rados:vorn/", false, "", ""},
      {"vorn", false, "", ""},
      {"RADOS:vorn", false, "", ""},
      {"rados:vo\nrn", false, "", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseRadosBlocks(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    // A refused row has no value to look into, so its empty pool and ns columns are never
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(t->pool, c.pool) << c.text;
    EXPECT_EQ(t->ns, c.ns) << c.text;
  }
}

// Codes are negative, as librados returns them. Lost connections, timeouts, denied access and full
// storage get a code of their own whatever the caller passes as otherwise; the rest fall back to
// it, so -EIO with kStorage stays kStorage and -ENOENT with kEIO becomes kEIO.
TEST(RadosErrorCode, MapsErrno) {
  struct Case {
    int err;
    Code otherwise;
    Code want;
  };
  const Case cases[] = {
      {-ETIMEDOUT, kEIO, refusal::kUnavailable},       {-ENOTCONN, refusal::kStorage, refusal::kUnavailable},
      {-ESHUTDOWN, kEIO, refusal::kUnavailable},       {-ECONNREFUSED, kEIO, refusal::kUnavailable},
      {-EACCES, refusal::kStorage, refusal::kUnavailable}, {-ENOSPC, refusal::kStorage, refusal::kNoSpace},
      {-EDQUOT, refusal::kStorage, refusal::kNoSpace},    {-ENOENT, kEIO, kEIO},
      {-EIO, refusal::kStorage, refusal::kStorage},       {-EINVAL, kEIO, kEIO},
  };
  for (const Case& c : cases) EXPECT_EQ(rados::ErrorCode(c.err, c.otherwise), c.want) << c.err;
}

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A copy of the configuration text with settings added to its [global]
// section, written to a fresh file.
class ConfFile {
 public:
  ConfFile(const std::string& text, const std::string& extra) {
    // The process id separates test runs going on at the same time, the counter the files within
    // one run.
    path_ = (fs::temp_directory_path() / fmt::format("vorn-rados-{}-{}.conf", getpid(), counter_++)).string();
    std::string out = text;
    // Only a header directly followed by a newline is found. Those are 9 characters, hence at + 9
    // below: the extra lines land first in the section, ahead of the settings already there.
    size_t at = out.find("[global]\n");
    if (at == std::string::npos) {
      out = "[global]\n" + extra + out;
    } else {
      out.insert(at + 9, extra);
    }
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before the constructor returns and librados can read it.
    std::ofstream(path_) << out;
  }
  ~ConfFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  // A plain int is enough while instances are made on the test's main thread, as they are here.
  static inline int counter_ = 0;
  std::string path_;
};

// A cluster that nobody answers at: a loopback port that was free a moment
// ago. Opening must give up within the mount timeout with the code of an
// unavailable backend, not hang.
TEST(RadosObjects, UnreachableClusterIsUnavailable) {
  int port = 0;
  {
    // Bind then close: the port is most likely closed for the next seconds.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays zero from the braces, which asks the kernel to choose a free one; getsockname
    // then tells which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    close(fd);
  }
  // The text already has a [global] header, so the timeouts are inserted between it and the mon
  // host line. They replace the 10 s that would apply if the file set none.
  ConfFile conf(fmt::format("[global]\nmon host = [v2:127.0.0.1:{}]\n", port),
                "auth client required = none\nclient mount timeout = 2\nrados mon op timeout = 2\n"
                "rados osd op timeout = 2\n");
  StoreSettings s;
  s.blocks = "rados:vorn";
  s.cephConf = conf.path();
  auto start = Clock::now();
  auto b = OpenRadosObjects(s);
  auto took = Clock::now() - start;
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().code, refusal::kUnavailable) << b.error().msg;
  // The message has to name the configuration file, the one hint as to which cluster was meant.
  EXPECT_NE(b.error().msg.find(conf.path()), std::string::npos) << b.error().msg;
  // Eight seconds leaves slack over the 2 s set in the file but stays under the 10 s default, so
  // an open that ignored the file's timeouts would fail here.
  EXPECT_LT(took, std::chrono::seconds(8));
}

// The throwaway cluster's configuration and pool, or skip.
class RadosCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* conf = std::getenv("VORN_TEST_CEPH_CONF");
    const char* pool = std::getenv("VORN_TEST_RADOS_POOL");
    // A variable set to the empty string counts as unset. Skipping in SetUp also keeps the test
    // body from running, so the bodies can rely on conf_ and pool_.
    if (!conf || !*conf || !pool || !*pool) GTEST_SKIP() << "VORN_TEST_CEPH_CONF/VORN_TEST_RADOS_POOL unset: no Ceph cluster";
    conf_ = conf;
    pool_ = pool;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name separates tests, the process id parallel runs, and the clock a later run that
    // gets the same process id.
    ns_ = fmt::format("{}-{}-{}", info->name(), getpid(), Clock::now().time_since_epoch().count());
  }

  // Another pool can be put in place of the configured one; the namespace stays that of the test.
  StoreSettings Settings(std::string pool = "") const {
    StoreSettings s;
    s.blocks = fmt::format("rados:{}/{}", pool.empty() ? pool_ : pool, ns_);
    s.cephConf = conf_;
    return s;
  }

  std::unique_ptr<ObjectStore> OpenStore() {
    auto b = OpenRadosObjects(Settings());
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded
    // here and answered with nullptr, which callers must check before using the store.
    EXPECT_TRUE(b.has_value()) << b.error().msg;
    if (!b) return nullptr;
    // Held by the fixture so that the backend lives at least until the test body ends.
    backend_ = *b;
    return backend_->Open();
  }

  std::string conf_, pool_, ns_;
  std::shared_ptr<ObjectBackend> backend_;
};

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  // i * 7 alone would repeat every 256 bytes; i >> 8 adds one per 256, so data read from the wrong
  // multiple of 256 shows. With seed 'a', byte 0 is 'a' and byte 256 is 'b'. The whole pattern
  // repeats after 64 KiB.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return s;
}

TEST_F(RadosCluster, WritesAndReadsExtentsAcrossObjects) {
  auto st = OpenStore();
  ASSERT_TRUE(st);
  std::string a1 = Pattern(5000, 'a'), a2 = Pattern(4112, 'b'), a3 = "tail";
  // The pieces are stored end to end: a1 at 0, a2 at 5000 and "tail" at 9112, 9116 bytes in all.
  std::string_view aPieces[] = {a1, a2, a3};
  ASSERT_TRUE(st->Write("obj-a", 0, aPieces).has_value());
  std::string b1 = Pattern(300000, 'c');
  std::string_view bPieces[] = {b1};
  ASSERT_TRUE(st->Write("obj-b", 0, bPieces).has_value());

  std::string a = a1 + a2 + a3;
  // Interleaved objects, out of order within one, a repeat, an empty extent.
  ObjectExtent ex[] = {
      {"obj-b", 1000, 4096}, {"obj-a", 5000, 4112}, {"obj-a", 0, 10},      {"obj-b", 0, 1},
      {"obj-a", 9108, 4},    {"obj-b", 1000, 4096}, {"obj-a", 100, 0},     {"obj-b", 299999, 1},
  };
  // Bytes come back in the order of the extents, not grouped by object. The 4112 bytes at 5000 are
  // exactly a2, the 4 at 9108 are its last ones just before "tail", and 299999 is the last byte of
  // obj-b. The empty extent adds nothing.
  std::string want = b1.substr(1000, 4096) + a.substr(5000, 4112) + a.substr(0, 10) + b1.substr(0, 1) +
                     a.substr(9108, 4) + b1.substr(1000, 4096) + b1.substr(299999, 1);
  // Read must replace what the string held, not append to it.
  std::string out = "junk";
  ASSERT_TRUE(st->Read(ex, out).has_value());
  EXPECT_EQ(out, want);

  // Another thread's handle of another connection sees the same bytes.
  auto other = OpenRadosObjects(Settings());
  ASSERT_TRUE(other.has_value());
  std::string again;
  ASSERT_TRUE((*other)->Open()->Read(ex, again).has_value());
  EXPECT_EQ(again, want);
}

TEST_F(RadosCluster, AppendsPastEarlierWritesAndKeepsThem) {
  auto st = OpenStore();
  ASSERT_TRUE(st);
  std::string first = Pattern(4096, 'x'), second = Pattern(8192, 'y');
  std::string_view p1[] = {first};
  std::string_view p2[] = {second, "!"};
  ASSERT_TRUE(st->Write("obj", 0, p1).has_value());
  ASSERT_TRUE(st->Write("obj", 4096, p2).has_value());
  // A write past the end leaves a hole that reads as zeros.
  std::string_view p3[] = {"end"};
  ASSERT_TRUE(st->Write("obj", 20000, p3).has_value());

  std::string out;
  ObjectExtent all[] = {{"obj", 0, 20003}};
  ASSERT_TRUE(st->Read(all, out).has_value());
  // The second write ends at 4096 + 8192 + 1 = 12289 and the third starts at 20000, which leaves
  // 7711 zeros between them.
  std::string want = first + second + "!" + std::string(20000 - 4096 - 8192 - 1, '\0') + "end";
  EXPECT_EQ(out, want);

  // No pieces at all still makes the object.
  ASSERT_TRUE(st->Write("empty", 0, {}).has_value());
  ObjectExtent none[] = {{"empty", 0, 0}};
  // out still holds the 20003 bytes of the read before, so an empty result also shows that it was
  // cleared.
  ASSERT_TRUE(st->Read(none, out).has_value());
  EXPECT_EQ(out, "");
}

TEST_F(RadosCluster, ShortOrMissingObjectsAreIOErrorsAndRemoveIsIdempotent) {
  auto st = OpenStore();
  ASSERT_TRUE(st);
  std::string data = Pattern(1000, 'r');
  std::string_view pieces[] = {data};
  ASSERT_TRUE(st->Write("obj", 0, pieces).has_value());

  struct Case {
    const char* what;
    ObjectExtent extent;
  };
  const Case cases[] = {
      {"past the end", {"obj", 1000, 1}},
      {"across the end", {"obj", 990, 20}},
      {"far past the end", {"obj", 1 << 20, 4096}},
      {"missing object", {"never-written", 0, 16}},
  };
  for (const Case& c : cases) {
    std::string out;
    // A good extent goes first, so one bad extent must fail the whole call. With 1000 bytes
    // stored, 20 bytes from 990 are an error and not a short answer of 10.
    ObjectExtent ex[] = {{"obj", 0, 10}, c.extent};
    auto r = st->Read(ex, out);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), kEIO) << c.what;
  }

  ASSERT_TRUE(st->Remove("obj").has_value());
  std::string out;
  ObjectExtent gone[] = {{"obj", 0, 10}};
  auto r = st->Read(gone, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kEIO);
  // Removing an object that is gone or never existed succeeds, so a removal can be repeated.
  EXPECT_TRUE(st->Remove("obj").has_value());
  EXPECT_TRUE(st->Remove("never-written").has_value());
}

TEST_F(RadosCluster, NamespacesKeepObjectsApart) {
  auto st = OpenStore();
  ASSERT_TRUE(st);
  std::string_view pieces[] = {"mine"};
  ASSERT_TRUE(st->Write("obj", 0, pieces).has_value());
  StoreSettings s = Settings();
  // The namespace is the last part of the setting, so the suffix changes it and leaves the pool
  // alone.
  s.blocks += "-other";
  auto other = OpenRadosObjects(s);
  ASSERT_TRUE(other.has_value()) << other.error().msg;
  std::string out;
  ObjectExtent ex[] = {{"obj", 0, 4}};
  auto r = (*other)->Open()->Read(ex, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kEIO);
}

TEST_F(RadosCluster, MissingPoolIsNamed) {
  auto b = OpenRadosObjects(Settings("no-such-pool-" + ns_));
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().msg.find("no-such-pool-"), std::string::npos) << b.error().msg;
}

TEST_F(RadosCluster, ThreadsShareOneConnection) {
  auto b = OpenRadosObjects(Settings());
  ASSERT_TRUE(b.has_value()) << b.error().msg;
  std::shared_ptr<ObjectBackend> backend = *b;
  constexpr int kThreads = 4, kRounds = 20;
  // One slot per thread, so no lock is needed; the slots are read after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below. Each thread opens a store of its
    // own from the shared backend.
    threads.emplace_back([&, t] {
      auto st = backend->Open();
      std::string name = fmt::format("t{}", t);
      for (int i = 0; i < kRounds; ++i) {
        std::string piece = Pattern(4112, static_cast<char>('a' + t + i));
        std::string_view pieces[] = {piece};
        // Each round appends right after the one before, so a thread's object ends at 20 x 4112 =
        // 82240 bytes.
        if (!st->Write(name, uint64_t(i) * 4112, pieces)) {
          failures[t] = fmt::format("write {}", i);
          return;
        }
        std::string out;
        ObjectExtent ex[] = {{name, uint64_t(i) * 4112, 4112}};
        if (!st->Read(ex, out) || out != piece) {
          failures[t] = fmt::format("read {}", i);
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Runs a monitor command as the test's client; answers its status.
int MonCommand(rados_t cluster, const std::string& json) {
  const char* cmd[] = {json.c_str()};
  char *outbuf = nullptr, *outs = nullptr;
  size_t outlen = 0, slen = 0;
  // librados allocates both output buffers and the caller must give them back with
  // rados_buffer_free, whatever the status.
  int r = rados_mon_command(cluster, cmd, 1, "", 0, &outbuf, &outlen, &outs, &slen);
  rados_buffer_free(outbuf);
  rados_buffer_free(outs);
  return r;
}

// A pool whose placement groups can never become active (it wants two
// copies of everything, the cluster has one OSD): the cluster takes the
// connection but never answers an operation, as when its OSDs are gone.
// Writes, reads and removes give up within the op timeout as unavailable.
TEST_F(RadosCluster, StalledPoolAnswersUnavailableWithinTheTimeout) {
  rados_t raw = nullptr;
  ASSERT_EQ(rados_create2(&raw, "ceph", "client.admin", 0), 0);
  rados::Cluster admin(raw);
  ASSERT_EQ(rados_conf_read_file(raw, conf_.c_str()), 0);
  ASSERT_EQ(rados_connect(raw), 0);
  std::string pool = fmt::format("stalled-{}", getpid());
  ASSERT_EQ(rados_pool_create(raw, pool.c_str()), 0);
  // Deletes the pool even when an assertion ends the test early. Destruction runs in reverse order
  // of declaration, so the store below is gone before the pool is, and admin outlives the delete.
  struct Drop {
    rados_t c;
    std::string pool;
    ~Drop() { rados_pool_delete(c, pool.c_str()); }
  } drop{raw, pool};
  // size goes first, as Ceph refuses a min_size larger than size.
  for (const char* var : {"size", "min_size"}) {
    ASSERT_EQ(MonCommand(raw, fmt::format(R"({{"prefix":"osd pool set","pool":"{}","var":"{}","val":"2"}})", pool, var)),
              0)
        << var;
  }

  ConfFile conf(Slurp(conf_), "rados osd op timeout = 2\n");
  StoreSettings s;
  s.blocks = fmt::format("rados:{}/{}", pool, ns_);
  s.cephConf = conf.path();
  auto b = OpenRadosObjects(s);
  // Opening still succeeds, since the pool exists; only operations on its objects stall.
  ASSERT_TRUE(b.has_value()) << b.error().msg;
  auto st = (*b)->Open();

  std::string_view pieces[] = {"never stored"};
  std::string out;
  ObjectExtent ex[] = {{"obj", 0, 4}, {"other", 0, 4}};
  auto start = Clock::now();
  auto w = st->Write("obj", 0, pieces);
  auto r = st->Read(ex, out);
  auto d = st->Remove("obj");
  auto took = Clock::now() - start;
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), refusal::kUnavailable);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), refusal::kUnavailable);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), refusal::kUnavailable);
  // Even if the read waited for its two objects in turn, the calls would take about 2 + 4 + 2 = 8
  // s. Three waits at the 10 s default would go past the limit.
  EXPECT_LT(took, std::chrono::seconds(15));
}

// Throughput on the test cluster, for the deployment notes: run with
// --gtest_also_run_disabled_tests.
TEST_F(RadosCluster, DISABLED_Throughput) {
  auto st = OpenStore();
  ASSERT_TRUE(st);
  // 2 MiB per object in extents of 256 KiB makes 8 reads per object, 512 in all.
  constexpr size_t kWrite = 2 << 20, kObjects = 64, kExtent = 256 << 10;
  std::string data = Pattern(kWrite, 'w');
  std::string_view pieces[] = {data};
  auto start = Clock::now();
  for (size_t i = 0; i < kObjects; ++i) ASSERT_TRUE(st->Write(fmt::format("o{}", i), 0, pieces).has_value());
  double ws = std::chrono::duration<double>(Clock::now() - start).count();

  std::string out;
  size_t reads = 0;
  start = Clock::now();
  for (size_t i = 0; i < kObjects; ++i) {
    for (size_t at = 0; at < kWrite; at += kExtent, ++reads) {
      ObjectExtent ex[] = {{fmt::format("o{}", i), at, uint32_t(kExtent)}};
      ASSERT_TRUE(st->Read(ex, out).has_value());
    }
  }
  double rs = std::chrono::duration<double>(Clock::now() - start).count();

  // Eight 256 KiB extents of one object in one call.
  std::string name = "o0";
  std::vector<ObjectExtent> eight;
  for (size_t at = 0; at < kWrite; at += kExtent) eight.push_back({name, at, uint32_t(kExtent)});
  start = Clock::now();
  // Reads the same object 64 times, so this phase moves as many bytes as the other two and mb
  // serves all three.
  for (size_t i = 0; i < kObjects; ++i) ASSERT_TRUE(st->Read(eight, out).has_value());
  double bs = std::chrono::duration<double>(Clock::now() - start).count();

  double mb = double(kWrite * kObjects) / 1e6;
  std::printf("2 MiB writes: %.1f MB/s (%.1f ms each)\n", mb / ws, ws * 1e3 / kObjects);
  std::printf("256 KiB reads: %.1f MB/s (%.2f ms each)\n", mb / rs, rs * 1e3 / double(reads));
  std::printf("8 x 256 KiB extents per read call: %.1f MB/s (%.2f ms each)\n", mb / bs, bs * 1e3 / kObjects);
}

}  // namespace
}  // namespace vornsrv
