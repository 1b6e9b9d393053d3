#include "vorncli/link/remote_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <variant>

#include "tovelcli/ticket.h"
#include "tovelcli/wire_forward.h"
#include "vorncli/link/testing/fake_wire.h"

namespace vorncli::link {
namespace {

using namespace std::chrono_literals;
using testing::FakeWire;
using tovel::Error;
using tovelcli::FileBlock;
using Clock = std::chrono::steady_clock;

std::shared_ptr<FakeWire> Fake() { return std::make_shared<FakeWire>(); }

const std::vector<FileBlock> kPlain{{0, "zero"}, {7, "seven"}};

TEST(RemoteLink, CallsWaitForTheNextAttach) {
  RemoteLink link(5s);
  std::vector<std::future<tovel::Result<tovelcli::StatReply>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&link, i] { return link.NewNode(fmt::format("/n{}", i), 0755); }));
  EXPECT_EQ(calls[0].wait_for(100ms), std::future_status::timeout);
  auto fake = Fake();
  link.Attach(fake);
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->code, 0);
  }
  EXPECT_EQ(fake->Count("NewNode"), 3u);
}

// A release nobody waits for runs on the connection there is, never waits
// for one and is never kept for the next.
TEST(RemoteLink, ReleaseUnwaitedGoesToTheCurrentConnectionOrIsDropped) {
  RemoteLink link(5s);
  auto start = Clock::now();
  link.ReleaseUnwaited(3, false);
  EXPECT_LT(Clock::now() - start, 1s);
  auto first = Fake();
  link.Attach(first);
  link.ReleaseUnwaited(4, true);
  EXPECT_EQ(first->Calls(), (std::vector<FakeWire::Call>{{"ReleaseUnwaited", {"4", "true"}}}));
  link.Detach();
  link.ReleaseUnwaited(5, false);
  auto second = Fake();
  link.Attach(second);
  EXPECT_EQ(first->CallCount(), 1u);
  EXPECT_EQ(second->CallCount(), 0u);
}

TEST(RemoteLink, FailsAfterTheLimit) {
  RemoteLink link(150ms);
  auto start = Clock::now();
  auto r = link.GetStatfs();
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kNotConnected);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);

  // A write whose connection ended and no other came: the limit holds for
  // the resend too, and the caller's blocks are left as they were.
  auto fake = Fake();
  fake->onWrite = [](uint64_t, const std::vector<FileBlock>&) -> tovel::Result<uint64_t> {
    return std::unexpected(Error{"request discard"});
  };
  link.Attach(fake);
  auto blocks = kPlain;
  start = Clock::now();
  auto w = link.Write(3, blocks);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().msg, kNotConnected);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(blocks, kPlain);
  EXPECT_EQ(fake->Count("Write"), 1u) << "never sent again on the connection that ended";

  link.Detach();
  EXPECT_FALSE(link.Flush(3));
  EXPECT_EQ(fake->Count("Flush"), 0u);
}

TEST(RemoteLink, AnOutageLongerThanTheLimitFailsLaterCallsAtOnce) {
  RemoteLink link(300ms);
  link.Attach(Fake());
  link.Detach();
  auto start = Clock::now();
  EXPECT_FALSE(link.GetStatfs());  // waits out the rest of the limit
  EXPECT_GE(Clock::now() - start, 250ms);
  for (int i = 0; i < 5; ++i) {
    start = Clock::now();
    auto r = link.GetStat("/a", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, kNotConnected);
    EXPECT_LT(Clock::now() - start, 100ms) << "call " << i << " waited a limit of its own";
  }
  // The next sign-in ends the outage: calls run again, and a later loss
  // counts its limit from then.
  auto fake = Fake();
  link.Attach(fake);
  EXPECT_TRUE(link.GetStatfs());
  link.Detach();
  auto call = std::async(std::launch::async, [&] { return link.GetStatfs(); });
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
  link.Attach(fake);
  EXPECT_TRUE(call.get());
}

TEST(RemoteLink, CloseReleasesWaitingCallsAtOnce) {
  RemoteLink link(30s);
  auto call = std::async(std::launch::async, [&] { return link.GetStat("/a", 0); });
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  link.Close();
  ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(call.get());
  auto fake = Fake();
  link.Attach(fake);  // too late: the program is ending
  EXPECT_FALSE(link.Chmod("/a", 0644));
  EXPECT_EQ(fake->CallCount(), 0u);
}

// A device the server refused for good: waiting and later calls fail at
// once, and no later connection is taken (the program goes on until stopped).
TEST(RemoteLink, FailedForGoodFailsEveryCallAtOnce) {
  RemoteLink link(30s);
  auto call = std::async(std::launch::async, [&] { return link.GetStat("/a", 0); });
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  link.FailForGood();
  ASSERT_EQ(call.wait_for(2s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kNotConnected);
  auto fake = Fake();
  link.Attach(fake);
  const auto start = Clock::now();
  EXPECT_FALSE(link.Chmod("/a", 0644));
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(fake->CallCount(), 0u);
}

TEST(RemoteLink, ACallWhoseConnectionEndsAfterCloseIsNotResent) {
  RemoteLink link(30s);
  auto fake = Fake();
  fake->onFlush = [&](uint64_t) -> tovel::Result<void> {
    link.Close();  // a signal: the program ends while the call is on the wire
    return std::unexpected(Error{"request discard"});
  };
  link.Attach(fake);
  auto start = Clock::now();
  auto r = link.Flush(5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kNotConnected);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(fake->Count("Flush"), 1u);
}

// The first connection ends before it answers; a new connection signs in a
// little later and gets the same blocks.
TEST(RemoteLink, ResendsACallWhoseConnectionEndedOnTheNextConnection) {
  for (const char* text : {"request discard", "write: Broken pipe", "use of closed network connection"}) {
    SCOPED_TRACE(text);
    RemoteLink link(5s);
    auto first = Fake();
    auto second = Fake();
    std::vector<FileBlock> seenFirst, seenSecond;
    std::future<void> reconnect;
    first->onWrite = [&](uint64_t, const std::vector<FileBlock>& b) -> tovel::Result<uint64_t> {
      seenFirst = b;
      // The loop of the old connection ends only afterwards.
      reconnect = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(50ms);
        link.Detach();
        std::this_thread::sleep_for(50ms);
        link.Attach(second);
      });
      return std::unexpected(Error{text});
    };
    second->onWrite = [&](uint64_t, const std::vector<FileBlock>& b) -> tovel::Result<uint64_t> {
      seenSecond = b;
      return b.size();
    };
    link.Attach(first);
    auto blocks = kPlain;
    auto r = link.Write(9, blocks);
    reconnect.wait();
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(seenFirst, kPlain);
    EXPECT_EQ(seenSecond, kPlain);
    EXPECT_EQ(blocks, kPlain) << "the caller's blocks are never changed";
    EXPECT_EQ(first->Count("Write"), 1u);
    EXPECT_EQ(second->Count("Write"), 1u);
  }
}

TEST(RemoteLink, ResendsATruncateWithItsBlocks) {
  RemoteLink link(5s);
  auto first = Fake();
  auto second = Fake();
  std::vector<FileBlock> seenSecond;
  first->onTruncate = [&](uint64_t, uint64_t, const std::vector<FileBlock>&, uint64_t,
                          uint64_t) -> tovel::Result<void> {
    link.Detach();
    link.Attach(second);
    return std::unexpected(Error{"request discard"});
  };
  second->onTruncate = [&](uint64_t, uint64_t, const std::vector<FileBlock>& b, uint64_t,
                           uint64_t) -> tovel::Result<void> {
    seenSecond = b;
    return {};
  };
  link.Attach(first);
  auto blocks = kPlain;
  ASSERT_TRUE(link.Truncate(4, 7, blocks, 8, 7 * 4096 + 5));
  EXPECT_EQ(seenSecond, kPlain);
  ASSERT_EQ(second->Calls().size(), 1u);
  EXPECT_EQ(second->Calls()[0].args, first->Calls()[0].args);
}

// The cached read as the block cache layer sends it: a request whose
// connection ended goes again, digests and all, on the next connection.
TEST(RemoteLink, ResendsACachedReadWithItsDigests) {
  RemoteLink link(5s);
  auto first = Fake();
  auto second = Fake();
  first->onCachedReadByDigests = [&](const proto::CachedRead&) -> tovel::Result<proto::CachedReadRes> {
    link.Detach();
    link.Attach(second);
    return std::unexpected(Error{"request discard"});
  };
  std::string seen;
  second->onCachedReadByDigests = [&](const proto::CachedRead& req) -> tovel::Result<proto::CachedReadRes> {
    seen = req.SerializeAsString();
    proto::CachedReadRes res;
    res.set_fuuid("f");
    return res;
  };
  link.Attach(first);
  proto::CachedRead req;
  req.set_inode(4);
  req.set_offset(2);
  req.set_count(3);
  req.set_fuuid("f");
  auto* held = req.add_offsets();
  held->set_offset(2);
  held->set_hash("digest");
  auto r = link.CachedReadByDigests(req);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->fuuid(), "f");
  EXPECT_EQ(seen, req.SerializeAsString());
  EXPECT_EQ(first->Count("CachedReadByDigests"), 1u);
}

// An answer of the server, a refusal or the final time-out comes back as it
// is, even with a newer connection at hand.
TEST(RemoteLink, AnswersAreNeverSentAgain) {
  using Outcome = std::variant<int32_t, Error>;
  const Outcome cases[] = {
      int32_t{-2},
      int32_t{-9999},
      Error{"errno=-10015", -10015},
      Error{"errno=-10016", -10016},
      Error{"request timeout"},
      Error{"proto: cannot parse invalid wire-format data"},
      Error{"proto: field proto.NewNode.path contains invalid UTF-8"},
  };
  for (const auto& outcome : cases) {
    RemoteLink link(2s);
    auto first = Fake();
    auto second = Fake();
    first->onNewNode = [&](const std::string&, uint32_t) -> tovel::Result<tovelcli::StatReply> {
      link.Detach();
      link.Attach(second);
      if (auto* code = std::get_if<int32_t>(&outcome)) return tovelcli::StatReply{*code, std::nullopt};
      return std::unexpected(std::get<Error>(outcome));
    };
    link.Attach(first);
    auto r = link.NewNode("/x", 0644);
    if (auto* code = std::get_if<int32_t>(&outcome)) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->code, *code);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::get<Error>(outcome));
    }
    EXPECT_EQ(second->CallCount(), 0u);
  }

  // A refused write is not sent again.
  RemoteLink link(2s);
  auto fake = Fake();
  fake->onWrite = [](uint64_t, const std::vector<FileBlock>&) -> tovel::Result<uint64_t> {
    return std::unexpected(Error{"errno=-10015", -10015});
  };
  link.Attach(fake);
  auto blocks = kPlain;
  auto w = link.Write(1, blocks);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, -10015);
  EXPECT_EQ(blocks, kPlain);
  EXPECT_EQ(fake->Count("Write"), 1u);
}

TEST(RemoteLink, DetachDuringACallKeepsItsClientAlive) {
  RemoteLink link(5s);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto fake = Fake();
  fake->onGetStat = [&](const std::string&, uint64_t) -> tovel::Result<tovelcli::StatReply> {
    entered.set_value();
    released.wait();
    return tovelcli::StatReply{-2, std::nullopt};
  };
  std::weak_ptr<FakeWire> weak = fake;
  link.Attach(std::move(fake));
  auto call = std::async(std::launch::async, [&] { return link.GetStat("/x", 0); });
  entered.get_future().wait();
  link.Detach();
  EXPECT_FALSE(weak.expired()) << "the call still holds its client";
  release.set_value();
  auto r = call.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, -2);
  EXPECT_TRUE(weak.expired()) << "freed by the last call that used it";
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RemoteLink, LogsALostAndARestoredConnectionOnceEach) {
  RemoteLink link(50ms);
  ::testing::internal::CaptureStderr();
  link.Attach(Fake());  // the first sign-in restores nothing
  link.Detach();
  EXPECT_FALSE(link.GetStatfs());
  EXPECT_FALSE(link.GetStatfs());
  link.Detach();
  link.Attach(Fake());
  link.Detach();  // a connection that signed in and was lost again
  link.Attach(Fake());
  link.Close();
  link.Detach();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Occurrences(log, "connection lost; waiting for the server to answer\n"), 2u) << log;
  EXPECT_EQ(Occurrences(log, "connection restored\n"), 2u) << log;
  EXPECT_EQ(Occurrences(log, "\n"), 4u) << log;
}

}  // namespace
}  // namespace vorncli::link

namespace vorncli::link {
namespace {

template <class F>
bool WaitUntil(F done) {
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (done()) return true;
  return false;
}

// A fake carrier that notes the ticket each call carries (its ticketed
// view notes the attempt's ticket on every change), and the sessions ended
// on it.
class TicketFake : public FakeWire {
 public:
  // One attempt of a change: notes the ticket, then answers as the fake.
  class View final : public tovelcli::WireForward {
   public:
    View(TicketFake& fake, const tovelcli::Ticket& t) : WireForward(fake), fake_(fake), t_(t) {}
    tovel::Result<tovelcli::StatReply> NewNode(const std::string& path, uint32_t mode) override {
      fake_.Note(path, t_);
      return inner_.NewNode(path, mode);
    }
    tovel::Result<int32_t> RemoveNode(const std::string& path, bool dir) override {
      fake_.Note(path, t_);
      return inner_.RemoveNode(path, dir);
    }
    tovel::Result<uint64_t> Write(uint64_t inode, const std::vector<FileBlock>& blocks) override {
      fake_.Note("write", t_);
      return inner_.Write(inode, blocks);
    }

   private:
    TicketFake& fake_;
    const tovelcli::Ticket t_;
  };

  TicketFake() {
    onNewNode = [this](const std::string& path, uint32_t) -> tovel::Result<tovelcli::StatReply> {
      if (dropNext > 0) {
        --dropNext;
        return std::unexpected(Error{"request discard"});
      }
      return tovelcli::StatReply{};
    };
    onGetStat = [this](const std::string& path, uint64_t) -> tovel::Result<tovelcli::StatReply> {
      Note(path, std::nullopt);
      return tovelcli::StatReply{};
    };
  }
  std::unique_ptr<tovelcli::WireOps> Ticketed(const tovelcli::Ticket& t) override {
    return std::make_unique<View>(*this, t);
  }
  void EndSessionUnwaited(std::string_view session) override {
    std::lock_guard lock(mu);
    ended.emplace_back(session);
  }
  void Note(const std::string& what, std::optional<tovelcli::Ticket> t) {
    std::lock_guard lock(mu);
    seen.push_back({what, t ? std::string(t->session) : "", t ? t->slot : 0, t ? t->seq : 0});
  }
  struct Seen {
    std::string what, session;
    uint32_t slot;
    uint64_t seq;
    bool operator==(const Seen&) const = default;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<std::string> ended;
  int dropNext = 0;  // NewNode calls whose connection ends under them
};

// A change keeps its slot and number across a resend on the next
// connection; the slot's next call counts on; reads carry no ticket; Close
// ends the session on the connection there is.
TEST(RemoteLink, AChangeKeepsItsTicketAcrossResendsAndCloseEndsTheSession) {
  RemoteLink link(5s);
  const std::string s = link.Session();
  ASSERT_EQ(s.size(), SlotTable::kSessionBytes);
  auto first = std::make_shared<TicketFake>();
  first->dropNext = 1;
  auto second = std::make_shared<TicketFake>();
  link.Attach(first);
  auto made = std::async(std::launch::async, [&] { return link.NewNode("/d", 040755); });
  ASSERT_TRUE(WaitUntil([&] { return first->Count("NewNode") == 1; }));
  link.Detach();
  link.Attach(second);
  ASSERT_TRUE(made.get());
  EXPECT_EQ(first->seen, (std::vector<TicketFake::Seen>{{"/d", s, 0, 1}}));
  ASSERT_TRUE(link.GetStat("/d", 0));
  ASSERT_TRUE(link.NewNode("/e", 040755));
  auto blocks = kPlain;
  ASSERT_TRUE(link.Write(4, blocks));
  EXPECT_EQ(second->seen, (std::vector<TicketFake::Seen>{
                              {"/d", s, 0, 1}, {"/d", "", 0, 0}, {"/e", s, 0, 2}, {"write", s, 0, 3}}));
  EXPECT_NE(RemoteLink(5s).Session(), s) << "each link, each start of the program, has a session of its own";

  link.Close();
  link.Close();
  EXPECT_EQ(second->ended, std::vector<std::string>{s});
  EXPECT_TRUE(first->ended.empty());
}

// Calls at once hold slots of their own.
TEST(RemoteLink, ConcurrentChangesHoldDifferentSlots) {
  RemoteLink link(5s);
  auto fake = std::make_shared<TicketFake>();
  std::promise<void> go;
  auto gate = go.get_future().share();
  std::atomic<int> inside{0};
  fake->onRemoveNode = [&](const std::string&, bool) -> tovel::Result<int32_t> {
    ++inside;
    gate.wait();
    return 0;
  };
  link.Attach(fake);
  std::vector<std::future<tovel::Result<int32_t>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] { return link.RemoveNode(fmt::format("/f{}", i), false); }));
  ASSERT_TRUE(WaitUntil([&] { return inside.load() == 3; }));
  go.set_value();
  for (auto& c : calls) EXPECT_TRUE(c.get());
  std::set<uint32_t> slots;
  for (const auto& seen : fake->seen) slots.insert(seen.slot);
  EXPECT_EQ(slots, (std::set<uint32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace vorncli::link
