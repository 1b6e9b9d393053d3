// Listings of large directories in pages ("readdir-pages"): every page fits
// the client's frame, and cursors stay valid while entries come and go.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "tovellib/utils.h"
#include "vornsrv/codes.h"
#include "vornsrv/handlers.h"
#include "vornsrv/testing/backends.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;

constexpr size_t kClientFrame = 5 * 1024 * 1024;

// The sealed form of a 255-byte name is 362 characters long.
std::string LongName(int i) {
  std::string n = std::to_string(i) + "-";
  n.resize(362, 'N');
  return n;
}

class Pages : public OnEveryBackend {
 protected:
  void Prepare() override {
    c = srv.SignedIn("pages@example.org");
    dir = Make("/big", 0x41ed);
  }
  uint64_t Make(const std::string& path, uint32_t mode) { return c->NewNode(path, mode); }
  // Sends the requests in batches, each batch's answers read before the next.
  template <class Res>
  void Pipelined(const std::vector<std::shared_ptr<google::protobuf::Message>>& reqs) {
    constexpr size_t kBatch = 2000;
    for (size_t start = 0; start < reqs.size(); start += kBatch) {
      size_t end = std::min(reqs.size(), start + kBatch);
      for (size_t i = start; i < end; ++i) c->Send(*reqs[i]);
      for (size_t i = start; i < end; ++i) {
        auto p = c->Receive();
        ASSERT_TRUE(p);
        Res res;
        ASSERT_TRUE(res.ParseFromString(p->data()));
        ASSERT_EQ(res.h().code(), kOk) << i;
      }
    }
  }
  void MakeEntries(int from, int to) {
    std::vector<std::shared_ptr<google::protobuf::Message>> reqs;
    for (int i = from; i < to; ++i) {
      auto n = std::make_shared<proto::NewNode>();
      n->set_path("/big/" + LongName(i));
      n->set_mode(0x81a4);
      reqs.push_back(n);
    }
    Pipelined<proto::NewNodeRes>(reqs);
  }
  void RemoveEntries(const std::vector<int>& which) {
    std::vector<std::shared_ptr<google::protobuf::Message>> reqs;
    for (int i : which) {
      auto r = std::make_shared<proto::RemoveNode>();
      r->set_path("/big/" + LongName(i));
      reqs.push_back(r);
    }
    Pipelined<proto::RemoveNodeRes>(reqs);
  }
  // One page (paged: as a client that follows next; else a plain listing):
  // checks that its frame fits the client's buffer.
  proto::ReaddirRes Page(uint64_t cursor, bool paged = true, Code want = kOk) {
    proto::Readdir rq;
    rq.set_inode(dir);
    rq.set_cursor(cursor);
    rq.set_paged(paged);
    uint64_t id = c->Send(rq);
    auto p = c->Receive();
    EXPECT_TRUE(p && p->id() == id);
    proto::ReaddirRes res;
    if (!p) return res;
    EXPECT_LE(p->ByteSizeLong() + 4, kClientFrame);
    EXPECT_TRUE(res.ParseFromString(p->data()));
    EXPECT_EQ(res.h().code(), want);
    if (want == kOk) {
      EXPECT_EQ(res.stat().inode(), dir);
    }
    return res;
  }
  // Lists the whole directory page by page; between pages calls between(page number).
  std::multiset<std::string> ListAll(const std::function<void(int)>& between, int* pages = nullptr) {
    std::multiset<std::string> names;
    uint64_t cursor = 0, lastId = 0;
    int n = 0;
    do {
      proto::ReaddirRes res = Page(cursor);
      for (const auto& e : res.nodes()) {
        EXPECT_GT(e.stat().inode(), lastId);  // pages go by ascending node id
        lastId = e.stat().inode();
        names.insert(e.name());
      }
      EXPECT_TRUE(res.next() == 0 || res.next() > cursor);
      EXPECT_TRUE(res.next() == 0 || res.nodes_size() > 0);
      cursor = res.next();
      if (cursor != 0 && between) between(n);
      ++n;
    } while (cursor != 0 && !HasFatalFailure());
    if (pages) *pages = n;
    return names;
  }

  TestServer srv{Options()};
  std::unique_ptr<Client> c;
  uint64_t dir = 0;
};

TEST_P(Pages, ExtensionsAreAnnounced) {
  Identity id = srv.Enrol("ext@example.org");
  auto other = srv.Connect();
  proto::SigninRes res;
  ASSERT_EQ(other->Call(MakeSignin(id, Now()), res), kOk);
  EXPECT_EQ(std::vector<std::string>(res.extensions().begin(), res.extensions().end()),
            (std::vector<std::string>{kReaddirPagesExtension, kXattrCountsExtension, kExactlyOnceExtension,
                                      kOrderedPushesExtension}));
}

TEST_P(Pages, SmallDirectoryIsOneAnswerByName) {
  for (const char* name : {"/big/c", "/big/a", "/big/b"}) Make(name, 0x81a4);
  proto::ReaddirRes res = Page(0, /*paged=*/false);
  EXPECT_EQ(res.next(), 0u);
  std::vector<std::string> names;
  for (const auto& e : res.nodes()) names.push_back(e.name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

// Tens of thousands of entries made and removed one transaction each: minutes
// on a database that syncs every commit to disk, so it runs on the embedded
// engine, and on the others with --gtest_also_run_disabled_tests.
class BigPages : public Pages {};

TEST_P(BigPages, LongNamesListInPagesWhileEntriesComeAndGo) {
  constexpr int kEntries = 24'000;  // about 11 MiB of listing: three pages
  MakeEntries(0, kEntries);
  // Between pages: entries not yet listed and entries already listed are
  // removed, new ones are added.
  std::set<std::string> removedEarly, removedLate, added;
  int next = kEntries;
  auto between = [&](int page) {
    std::vector<int> gone = {kEntries - 1 - page, page};  // the last ones come after this page, the first ones before
    RemoveEntries(gone);
    removedEarly.insert(LongName(kEntries - 1 - page));
    removedLate.insert(LongName(page));
    MakeEntries(next, next + 50);
    for (int i = next; i < next + 50; ++i) added.insert(LongName(i));
    next += 50;
  };
  int pages = 0;
  std::multiset<std::string> listed = ListAll(between, &pages);
  EXPECT_GE(pages, 3);
  for (int i = 0; i < next; ++i) {
    std::string n = LongName(i);
    size_t want = removedEarly.contains(n) ? 0 : 1;
    EXPECT_EQ(listed.count(n), want) << i;
    if (HasFailure()) break;
  }
  EXPECT_EQ(listed.size(), static_cast<size_t>(next) - removedEarly.size());

  // A plain request for the whole directory is refused (it would not fit),
  // never answered with a part; a cursor past every id is an empty last page.
  proto::ReaddirRes plain = Page(0, /*paged=*/false, refusal::kTooLarge);
  EXPECT_EQ(plain.nodes_size(), 0);
  proto::ReaddirRes none = Page(~0ull);
  EXPECT_EQ(none.nodes_size(), 0);
  EXPECT_EQ(none.next(), 0u);

  // Removed entry by entry, the directory is then empty and removable.
  std::vector<int> rest;
  for (int i = 0; i < next; ++i)
    if (!removedEarly.contains(LongName(i)) && !removedLate.contains(LongName(i))) rest.push_back(i);
  RemoveEntries(rest);
  EXPECT_EQ(Page(0).nodes_size(), 0);
  proto::RemoveNode rm;
  rm.set_path("/big");
  rm.set_dir(true);
  EXPECT_EQ(c->Call<proto::RemoveNodeRes>(rm), kOk);
}

// A directory of 200,000 sealed 255-byte names, listed and
// removed. About a minute; run with --gtest_also_run_disabled_tests.
TEST_P(BigPages, DISABLED_TwoHundredThousandLongNames) {
  constexpr int kEntries = 200'000;
  auto t0 = std::chrono::steady_clock::now();
  MakeEntries(0, kEntries);
  auto t1 = std::chrono::steady_clock::now();
  int pages = 0;
  auto listed = ListAll(nullptr, &pages);
  auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(listed.size(), static_cast<size_t>(kEntries));
  std::vector<int> all(kEntries);
  for (int i = 0; i < kEntries; ++i) all[i] = i;
  RemoveEntries(all);
  auto t3 = std::chrono::steady_clock::now();
  EXPECT_EQ(Page(0).nodes_size(), 0);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("made %d in %lld ms; listed in %d pages in %lld ms; removed in %lld ms\n", kEntries,
              static_cast<long long>(ms(t1 - t0)), pages, static_cast<long long>(ms(t2 - t1)),
              static_cast<long long>(ms(t3 - t2)));
}

VORN_ON_EVERY_BACKEND(Pages);
VORN_ON_SQLITE(BigPages);
INSTANTIATE_TEST_SUITE_P(DISABLED_ScaleOut, BigPages, ::testing::ValuesIn(ScaleOutBackends()),
                         BackendTestName);

}  // namespace
}  // namespace vornsrv
