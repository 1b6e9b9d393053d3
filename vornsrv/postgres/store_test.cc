// The PostgreSQL store against the embedded SQLite one: the same calls give
// the same answers and the same quota charges; and what only a shared
// database has to keep: two frontends racing on one account, and a server
// that goes away.
#include "vornsrv/postgres/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "vornsrv/postgres/testing/test_db.h"
#include "vornsrv/sqlite/store.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv::postgres {
namespace {

// A fixed clock. Expiry times and node times are offsets from it, so the answers don't depend on
// when the test runs.
constexpr int64_t kNow = 1700000000;

// A digest of one repeated byte: equal v gives equal digests and different v different ones, which
// is all the codes and sign-ins here need.
Digest D(uint8_t v) {
  Digest d{};
  d.fill(v);
  return d;
}

std::string Show(const Attr& a) {
  // Everything but the node id, which the two engines may number apart.
  return fmt::format("mode={:o} flags={} size={} blks={} a={}.{} m={}.{} c={}.{} b={}.{} x={}", a.mode, a.flags,
                     a.size, a.numBlks, a.atime.sec, a.atime.nsec, a.mtime.sec, a.mtime.nsec, a.ctime.sec,
                     a.ctime.nsec, a.btime.sec, a.btime.nsec, a.xattrs);
}

// A refusal is shown by its code, so the two engines have to refuse for the same reason, not
// merely both fail.
template <class T>
std::string Show(const Out<T>& r, const std::function<std::string(const T&)>& value) {
  return r ? value(*r) : fmt::format("code {}", r.error());
}
std::string Show(const Out<void>& r) { return r ? "ok" : fmt::format("code {}", r.error()); }

// One run of the same calls on a store; every answer as text.
std::vector<std::string> Script(Store& s, Format format) {
  std::vector<std::string> out;
  // Shows that an id was given, without its number.
  auto id = [](const uint64_t&) { return std::string("id"); };
  auto attr = [](const Attr& a) { return Show(a); };
  auto usage = [&](uint64_t acc) {
    out.push_back(Show<AccountUsage>(s.Usage(acc), [](const AccountUsage& u) {
      return fmt::format("quota={} used={} nodes={}", u.quota, u.used, u.nodes);
    }));
  };
  // Names are joined in the order of the visits, so the text compares the sorting as well as the
  // entries. The directory's own attributes, or the refusal, come first.
  auto list = [&](uint64_t acc, uint64_t dir, ListOrder order, uint64_t after) {
    std::string names;
    auto r = s.Readdir(acc, dir, order, after, [&](const Entry& e) {
      names += e.name + "{" + Show(e.attr) + "} ";
      return true;
    });
    out.push_back(Show<Attr>(r, attr) + " : " + names);
  };
  Time t{kNow, 0};
  // Each change gets a time of its own, 1 s and 7 ns after the last, so a timestamp that was not
  // updated, or was updated on the wrong node, shows in the text.
  auto tick = [&] { return t = Time{t.sec + 1, static_cast<int32_t>(t.nsec + 7)}; };

  // Accounts, codes, keys, sign-ins.
  auto acc = s.AddAccount("a@example.org", "Ann", 64 * 1024, format, kNow);
  // Stopping early leaves a last answer that is no usage line, which the caller tests for.
  if (!acc) return {"no account"};
  out.push_back(Show<uint64_t>(s.AddAccount("a@example.org", "Again", 0, Format::V1, kNow), id));
  auto acc2 = s.AddAccount("b@example.org", "Bo", 0, Format::V2, kNow);
  EXPECT_TRUE(acc2);
  // The number is compared here with the one AddAccount gave, as only its meaning can be the same
  // in both engines.
  out.push_back(Show<uint64_t>(s.FindAccount("a@example.org"), [&](const uint64_t& v) { return v == *acc ? "a" : "?"; }));
  out.push_back(Show<uint64_t>(s.FindAccount("nobody@example.org"), id));
  out.push_back(Show(s.AddCode(*acc, D(1), "laptop", kNow + 100)));
  out.push_back(Show(s.AddCode(*acc, D(2), "phone", kNow + 100)));
  out.push_back(Show(s.AddCode(*acc, D(3), "old", kNow - 1)));
  auto enrol = [&](uint8_t code, std::string_view check) {
    out.push_back(Show<Enrolment>(s.Enrol(D(code), "pk" + std::to_string(code), check, kNow),
                                  [](const Enrolment& e) { return "enrolled " + e.email; }));
  };
  enrol(9, "");               // unknown
  enrol(3, "");               // expired
  // The account's first key sets its key check, here 32 times k. Code 2 is measured against it
  // below: x is refused, then k is taken with the same code.
  enrol(1, std::string(32, 'k'));
  enrol(1, std::string(32, 'k'));  // used
  enrol(2, std::string(32, 'x'));  // not the account's key check: the code stays
  enrol(2, std::string(32, 'k'));
  // Keys are asked for by literal numbers, so the engines are expected to number them alike,
  // unlike nodes.
  out.push_back(Show<KeyRecord>(s.GetKey(1), [](const KeyRecord& k) {
    return fmt::format("{} {} {} {} {}", k.publicKey, k.label, k.nickname, Number(k.format), k.keyCheck);
  }));
  out.push_back(Show<KeyRecord>(s.GetKey(99), [](const KeyRecord&) { return std::string("key"); }));
  out.push_back(Show(s.RememberSignin(D(5), kNow + 10, kNow)));
  // The same sign-in again at kNow, while the first is still remembered until kNow + 10.
  out.push_back(Show(s.RememberSignin(D(5), kNow + 10, kNow)));
  out.push_back(Show(s.RememberSignin(D(5), kNow + 30, kNow + 11)));  // expired by then: new
  usage(*acc);

  // The tree.
  for (auto [path, mode] : std::vector<std::pair<std::string, uint32_t>>{{"/d", kTypeDir | 0750},
                                                                         {"/d/f", kTypeFile | 0640},
                                                                         {"/d/f", kTypeFile | 0640},
                                                                         {"/d/g", 0644},  // type 0: a file
                                                                         {"/d/l", kTypeLink | 0777},
                                                                         {"/d/e", kTypeDir | 0700},
                                                                         {"/d/e/x", kTypeFile | 0600},
                                                                         {"/d/\"\\,{}NULL \xff", kTypeFile | 0600},
                                                                         {"/nope/f", kTypeFile},
                                                                         {"/d/f/x", kTypeFile},
                                                                         {"/d/p", 0x1000 | 0644},  // a fifo
                                                                         {"d/q", kTypeFile},
                                                                         {"/" + std::string(363, 'n'), kTypeFile},
                                                                         {"/", kTypeDir}})
    out.push_back(path.substr(0, 8) + " " + Show<uint64_t>(s.NewNode(*acc, path, mode, tick()), id));
  usage(*acc);
  // The flag is the kind of node the caller expects. PgTree answers kEISDIR for /d opened as a
  // file and kENOTDIR for /d/f opened as a directory.
  for (auto [path, dir] : std::vector<std::pair<std::string, bool>>{
           {"/d", true}, {"/d", false}, {"/d/f", false}, {"/d/f", true}, {"/none", false}, {"/", true}})
    out.push_back(Show<uint64_t>(s.OpenNode(*acc, path, dir), id));
  // The last two paths differ only in the final byte 0xff, and only the first of them was made:
  // names are bytes, not text. Quotes, backslash, comma, braces and NULL all have a meaning in
  // PostgreSQL's array text, so they must come through unchanged.
  for (std::string path : {"/", "/d", "/d/f", "/d/none", "/d/f/x", "/d/\"\\,{}NULL \xff", "/d/\"\\,{}NULL"})
    out.push_back(Show<Attr>(s.StatPath(*acc, path), attr));
  auto d = s.OpenNode(*acc, "/d", true);
  if (!d) return {"no /d"};
  auto f = s.OpenNode(*acc, "/d/f", false);
  if (!f) return {"no /d/f"};
  out.push_back(Show<Attr>(s.StatInode(*acc, *d), attr));
  out.push_back(Show<Attr>(s.StatInode(*acc2, *d), attr));  // another account's node
  list(*acc, *d, ListOrder::ByName, 0);
  list(*acc, *d, ListOrder::ById, 0);
  // Reading by id goes on after the given id, so f itself and nodes with lower ids are left out.
  list(*acc, *d, ListOrder::ById, *f);
  // A file has no entries to list; PgTree refuses with kENOTDIR.
  list(*acc, *f, ListOrder::ByName, 0);

  // Attributes and extended attributes.
  for (AttrChange c : {AttrChange{AttrChange::Mode, 04755}, AttrChange{AttrChange::Flags, 0, 3},
                       AttrChange{AttrChange::Times, 0, 0, {5, 6}, {7, 8}},
                       AttrChange{AttrChange::Birthtime, 0, 0, {}, {}, {9, 10}},
                       AttrChange{AttrChange::Ctime, 0, 0, {}, {}, {11, 12}}}) {
    // A full stat follows each change, so fields that the change should leave alone are compared
    // too.
    out.push_back(Show(s.ChangeAttr(*acc, "/d/f", c, tick())));
    out.push_back(Show<Attr>(s.StatPath(*acc, "/d/f"), attr));
  }
  out.push_back(Show(s.ChangeAttr(*acc, "/d/none", AttrChange{}, tick())));
  struct X {
    std::string name, value;
    XattrMode mode;
  };
  // The usage line after each call shows its charge: user.a with "one" costs 6 + 3 = 9 bytes,
  // replacing it with a 12-byte value 9 more, and a refused call nothing. The 300-byte name and
  // the 70000-byte value test length limits, which depend on the account's format.
  for (const auto& x : std::vector<X>{{"user.a", "one", XattrMode::Any},
                                      {"user.a", "two!", XattrMode::CreateOnly},
                                      {"user.b", "x", XattrMode::ReplaceOnly},
                                      {"user.a", "longer value", XattrMode::ReplaceOnly},
                                      {"user.b", std::string(100, 'v'), XattrMode::CreateOnly},
                                      {std::string(300, 'n'), "v", XattrMode::Any},
                                      {"user.c", std::string(70000, 'v'), XattrMode::Any}}) {
    out.push_back(Show(s.SetXattr(*acc, "/d/f", x.name, x.value, x.mode, tick())));
    usage(*acc);
  }
  out.push_back(Show(s.SetXattr(*acc, "/d", "user.dir", "v", XattrMode::Any, tick())));
  out.push_back(Show<std::string>(s.GetXattr(*acc, "/d/f", "user.a"), [](const std::string& v) { return v; }));
  out.push_back(Show<std::string>(s.GetXattr(*acc, "/d/f", "user.z"), [](const std::string& v) { return v; }));
  out.push_back(Show<std::vector<std::string>>(s.ListXattr(*acc, "/d/f"), [](const std::vector<std::string>& v) {
    return fmt::format("{}", fmt::join(v, ","));
  }));
  out.push_back(Show(s.RemoveXattr(*acc, "/d/f", "user.a", tick())));
  // Nothing is left to remove, so the usage below may fall by the 6 + 12 bytes of user.a only
  // once.
  out.push_back(Show(s.RemoveXattr(*acc, "/d/f", "user.a", tick())));
  out.push_back(Show<Attr>(s.StatPath(*acc, "/d/f"), attr));
  usage(*acc);

  // Blocks, so that a removal gives them back.
  std::string b0(MaxStoredBlock(format), 'a'), b1(100, 'b'), tooLong(MaxStoredBlock(format) + 1, 'c');
  std::vector<BlockIn> blocks{{0, b0}, {1, b1}};
  // The block that is one byte too long comes after a valid one, so this shows how an engine
  // answers a batch that is only partly acceptable.
  std::vector<BlockIn> refused{{2, b1}, {3, tooLong}};
  out.push_back(Show<uint64_t>(s.Write(*acc, *f, refused, tick()), [](const uint64_t& n) { return std::to_string(n); }));
  out.push_back(Show<uint64_t>(s.Write(*acc, *f, blocks, tick()), [](const uint64_t& n) { return std::to_string(n); }));
  usage(*acc);

  // Renames and removals.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{{"/d/g", "/d/f"},  // file over file
                                                                          {"/d", "/d/e/in"},  // into itself
                                                                          {"/", "/r"},
                                                                          {"/d/e", "/"},
                                                                          {"/d/g", "/d/f"},  // gone now
                                                                          {"/d/l", "/d/e"},  // file over dir
                                                                          {"/d/e", "/d/l"},  // dir over file
                                                                          {"/d/e", "/d/e"},
                                                                          {"/d/l", "/top"}}) {
    // The order of the moves counts. The first one replaces /d/f, which gives back that file's
    // node, blocks and xattrs, and leaves no /d/g for the fifth to find. /d/l is used as source
    // and target before the last move takes it away.
    out.push_back(from + ">" + to + " " + Show(s.Rename(*acc, from, to, tick())));
    usage(*acc);
  }
  list(*acc, *d, ListOrder::ByName, 0);
  out.push_back(Show<uint64_t>(s.NewNode(*acc, "/d/empty", kTypeDir | 0700, tick()), id));
  out.push_back(Show(s.Rename(*acc, "/d/empty", "/d/e", tick())));  // over a non-empty directory
  for (auto [path, dir] : std::vector<std::pair<std::string, bool>>{
           {"/d", true}, {"/d/e", false}, {"/d/f", true}, {"/", true}, {"/d/none", false}, {"/d/f", false},
           {"/d/e/x", false}, {"/d/e", true}, {"/d/empty", true}, {"/d", true}}) {
    // /d/e can go only after /d/e/x, so their order in the list matters. The usage line after a
    // refused removal must repeat the one before it.
    out.push_back(path + " rm " + Show(s.RemoveNode(*acc, path, dir, tick())));
    usage(*acc);
  }
  list(*acc, 1, ListOrder::ByName, 0);  // whatever node 1 is in each engine: its root

  // The quota: nodes until it is full; removals still pass.
  auto small = s.AddAccount("q@example.org", "Q", 3 * kNodeCharge + 10, Format::V1, kNow);
  if (!small) return {"no small account"};
  // The root is not charged, so three of these five nodes fit and 10 bytes stay free.
  for (int i = 0; i < 5; ++i)
    out.push_back(Show<uint64_t>(s.NewNode(*small, "/n" + std::to_string(i), kTypeFile | 0600, tick()), id));
  // Needs 8 + 20 = 28 bytes where 10 are left.
  out.push_back(Show(s.SetXattr(*small, "/n0", "user.big", std::string(20, 'v'), XattrMode::Any, tick())));
  out.push_back(Show(s.RemoveNode(*small, "/n0", false, tick())));
  // This has to stay the last answer: the caller takes a closing quota= line as the sign that the
  // script ran to its end.
  usage(*small);
  return out;
}

// Gives each test an empty schema. Every store from Open has its own connection to the same
// tables, and so plays the part of one frontend.
class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!db_.missing().empty()) GTEST_SKIP() << db_.missing();
  }
  std::unique_ptr<PgStore> Open() {
    auto c = db_.Open();
    EXPECT_TRUE(c) << c.error().message;
    if (!c) return nullptr;
    // The null backend keeps block data in the database's tables, so the tests need no object
    // store.
    return std::make_unique<PgStore>(std::move(*c), nullptr);
  }
  // The server process behind the store's present connection, or 0 on failure. A new connection
  // has another process, so a number kept from before a loss is of no use after it.
  static int64_t Pid(PgStore& s) {
    auto r = s.Sess().Db().Exec("SELECT pg_backend_pid()");
    return r ? r->Int(0, 0) : 0;
  }

  testing::TestDb db_;
};

// Runs one script on both engines and compares the answers one by one. Each format starts from
// empty databases, since the script adds the same emails every time.
TEST_F(PgStoreTest, AnswersAsTheEmbeddedStoreDoes) {
  for (Format format : {Format::V1, Format::V2}) {
    SCOPED_TRACE(Number(format));
    vornsrv::testing::TempDir dir;
    auto sqlite = OpenSqliteStore(std::make_shared<SqliteShared>(dir.path() + "/vornsrv.db"));
    ASSERT_TRUE(sqlite) << sqlite.error().msg;
    testing::TestDb db;  // a schema of its own for each format
    // The fixture has already reached the server, so trouble with this second schema is a failure
    // and not a reason to skip.
    ASSERT_EQ(db.missing(), "");
    auto c = db.Open();
    ASSERT_TRUE(c);
    PgStore pg(std::move(*c), nullptr);
    auto want = Script(**sqlite, format);
    auto got = Script(pg, format);
    ASSERT_TRUE(want.back().starts_with("quota=")) << "the calls stopped early: " << want.back();
    // Must stop the test on a difference, because the loop indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "answer " << i;
  }
}

// Runs f(store, i) on n threads, each with a store of its own (a frontend).
void OnFrontends(int n, const std::function<void(PgStore&, int)>& f,
                 const std::function<std::unique_ptr<PgStore>()>& open) {
  std::vector<std::unique_ptr<PgStore>> stores;
  // All stores are opened before the first thread starts: connecting doesn't spread the threads
  // out in time, and the vector no longer grows while they read it.
  for (int i = 0; i < n; ++i) stores.push_back(open());
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { f(*stores[i], i); });
  // The threads use stores and f by reference, so they have to end before this function returns.
  for (auto& th : ts) th.join();
}

TEST_F(PgStoreTest, FrontendsRacingOnOneAccountAreSerialised) {
  auto s = Open();
  ASSERT_TRUE(s);
  // 4 frontends with 12 tries each make 48 tries, against room for 20 nodes.
  constexpr int kFrontends = 4, kEach = 12, kRoom = 20;
  auto acc = s->AddAccount("r@example.org", "R", kRoom * kNodeCharge, Format::V1, kNow);
  ASSERT_TRUE(acc);
  ASSERT_TRUE(s->AddCode(*acc, D(1), "one", kNow + 100));
  // A code each for the first two frontends, with a key check each: the
  // account's first key sets it, so one of them is refused.
  auto other2 = s->AddAccount("k@example.org", "K", 0, Format::V1, kNow);
  ASSERT_TRUE(other2);
  ASSERT_TRUE(s->AddCode(*other2, D(2), "two", kNow + 100));
  ASSERT_TRUE(s->AddCode(*other2, D(3), "three", kNow + 100));
  // Each expected outcome has its own counter, and other catches every unexpected refusal of
  // NewNode. They are atomic because all the threads add to them.
  std::atomic<int> made{0}, overQuota{0}, sameName{0}, enrolled{0}, signins{0}, other{0}, checked{0}, mismatched{0};
  OnFrontends(
      kFrontends,
      [&](PgStore& st, int i) {
        // Every frontend makes the same names: each name once, and nodes
        // only as far as the quota goes.
        for (int k = 0; k < kEach; ++k) {
          // The 48 tries use 36 different names, 12 of them twice, so both the quota and name
          // clashes come into play. For example k=0, i=0 and k=3, i=3 both give /f0, since (21 +
          // 3) % 12 is 0 and both k are multiples of 3.
          auto r = st.NewNode(*acc, "/f" + std::to_string((k * 7 + i) % kEach + 100 * (k % 3)), kTypeFile | 0600,
                              Time{kNow, k});
          if (r) ++made;
          else if (r.error() == refusal::kQuota) ++overQuota;
          else if (r.error() == kEEXIST) ++sameName;
          else ++other;
        }
        // All four frontends use the same code, which is good for one enrolment.
        if (st.Enrol(D(1), "pk", "", kNow)) ++enrolled;
        if (i < 2) {
          auto e = st.Enrol(D(2 + i), "pk", std::string(32, char('a' + i)), kNow);
          if (e) ++checked;
          else if (e.error() == refusal::kKeyMismatch) ++mismatched;
        }
        // The same sign-in from all four, within its time: only the first one stored may pass.
        if (st.RememberSignin(D(7), kNow + 60, kNow)) ++signins;
      },
      [&] { return Open(); });
  EXPECT_EQ(other, 0);
  EXPECT_EQ(enrolled, 1);
  EXPECT_EQ(signins, 1);
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(mismatched, 1);
  auto u = s->Usage(*acc);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->nodes, uint64_t(made) + 1);  // and the root
  // NewNode inserts the row before it charges, so a try refused for quota has to undo its insert.
  // If it did not, the node count would run ahead of the charge.
  EXPECT_EQ(u->used, uint64_t(made) * kNodeCharge);
  EXPECT_LE(u->used, u->quota);
  EXPECT_EQ(made + overQuota + sameName, kFrontends * kEach);
  // Without a single clash the run would have shown nothing about racing for a name.
  EXPECT_GT(sameName, 0);
  // Every name at most once.
  auto root = s->OpenNode(*acc, "/", true);
  ASSERT_TRUE(root);
  std::set<std::string> names;
  int entries = 0;
  // Counts what is really stored, not what the calls answered. More entries than distinct names
  // would mean a name stored twice.
  ASSERT_TRUE(s->Readdir(*acc, *root, ListOrder::ByName, 0, [&](const Entry& e) {
    names.insert(e.name);
    ++entries;
    return true;
  }));
  EXPECT_EQ(entries, made);
  EXPECT_EQ(names.size(), size_t(made));
}

TEST_F(PgStoreTest, LostServerIsUnavailableThenServesAgain) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto acc = s->AddAccount("u@example.org", "U", 0, Format::V1, kNow);
  ASSERT_TRUE(acc);
  // Asked for now, because the store serves one thread and is busy once the change has started.
  int64_t pid = Pid(*s);
  // Another frontend holds the account: this store's change waits for it...
  auto other = db_.Open();
  ASSERT_TRUE(other);
  auto tx = Tx::Begin(**other);
  ASSERT_TRUE(tx);
  // The row stays locked until tx ends, and tx is committed only after the change has answered.
  // The change therefore can't finish before its connection is ended.
  ASSERT_TRUE((*other)->Run("SELECT id FROM accounts WHERE id=$1::bigint FOR UPDATE", *acc));
  // Only a starting value. The thread assigns the answer, and it is read after the join.
  Out<uint64_t> r = Err(kOk);
  std::thread change([&] { r = s->NewNode(*acc, "/f", kTypeFile | 0600, Time{kNow, 0}); });
  // ...until its server connection ends.
  for (int i = 0; i < 100; ++i) {
    auto w = (*other)->Run("SELECT wait_event_type FROM pg_stat_activity WHERE pid=$1::integer", pid);
    ASSERT_TRUE(w);
    if (!w->Empty() && w->Text(0, 0) == "Lock") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE((*other)->Run("SELECT pg_terminate_backend($1::integer)", pid));
  change.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refusal::kUnavailable);
  // Lets go of the account row, which the next NewNode has to lock.
  ASSERT_TRUE(tx->Commit());
  // Nothing of it was stored, and the same store serves again, reads and
  // changes alike, also after the server ended its idle connection.
  ASSERT_TRUE((*other)->Run("SELECT pg_terminate_backend($1::integer)", Pid(*s)));
  // pg_terminate_backend only signals the process. The pause gives it time to go, so the next call
  // meets a connection that has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto gone = s->StatPath(*acc, "/f");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kENOENT);
  EXPECT_TRUE(s->NewNode(*acc, "/f", kTypeFile | 0600, Time{kNow, 0}));
  auto u = s->Usage(*acc);
  ASSERT_TRUE(u);
  // One node's charge: the change that was cut off left none behind.
  EXPECT_EQ(u->used, kNodeCharge);
}

}  // namespace
}  // namespace vornsrv::postgres
