// Exactly-once: data-changing requests with a client session's ticket, on
// every backend. A resend of an applied call gets the first answer and
// changes nothing; a new number in the slot is a new call; an older one is
// refused; failures are answered again as they were; sessions are their
// account's, bounded, ended by the client and swept once idle; and a change
// commits with its record or not at all.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "tovellib/codec.h"
#include "vornsrv/codes.h"
#include "vornsrv/testing/backends.h"
#include "vornsrv/testing/requests.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;

constexpr uint32_t kFile = 0x81a4, kDir = 0x41ed;

struct Ticket {
  std::string session;
  uint32_t slot = 0;
  uint64_t seq = 0;
};

// An answer: its header code and the response message's bytes.
struct Answer {
  int32_t code = 1;  // 1: the connection closed, 2: no answer of that id
  std::string data;
};

Msg Chmod(const std::string& path, uint32_t mode) {
  auto m = Make<proto::Chmod>();
  m->set_path(path);
  m->set_mode(mode);
  return m;
}
Msg Write(uint64_t inode, const std::string& block) {
  auto m = Make<proto::Write>();
  m->set_inode(inode);
  auto* b = m->add_blocks();
  b->set_offset(0);
  b->set_data(block);
  return m;
}
Msg Truncate(uint64_t inode, uint64_t size) {
  auto m = Make<proto::Truncate>();
  m->set_inode(inode);
  m->set_offset(1);
  m->set_numblks(1);
  m->set_size(size);
  return m;
}

class ExactlyOnce : public OnEveryBackend {
 protected:
  void Prepare() override {
    id = srv.Enrol("once@example.org");
    c = srv.Connect();
    ASSERT_EQ(c->Signin(id, Now()), kOk);
  }

  // Sends req carrying the ticket (none: as a client without the extension).
  Answer Send(Client& to, const google::protobuf::Message& req, const std::optional<Ticket>& t) {
    proto::Packet p;
    p.set_id(++ids);
    p.set_funchash(tovel::GetFuncHashVal(req));
    p.set_data(req.SerializeAsString());
    if (t) {
      p.set_session(t->session);
      p.set_slot(t->slot);
      p.set_seq(t->seq);
    }
    to.SendPacket(p);
    return Receive(to, p.id());
  }
  Answer Receive(Client& from, uint64_t id) {
    auto a = from.Receive();
    if (!a) return {};
    proto::Pong header;  // every answer has its header as field 1
    if (a->id() != id || !header.ParseFromString(a->data())) return {2, ""};
    return {header.h().code(), a->data()};
  }
  int32_t Call(const Msg& req, const std::optional<Ticket>& t = std::nullopt) { return Send(*c, *req, t).code; }
  int32_t Exists(const std::string& path) {
    proto::GetStat g;
    g.set_path(path);
    return c->Call<proto::GetStatRes>(g);
  }
  proto::Stat StatOf(const std::string& path) {
    proto::GetStat g;
    g.set_path(path);
    proto::GetStatRes r;
    EXPECT_EQ(c->Call(g, r), kOk) << path;
    return r.stat();
  }
  std::string Block0(uint64_t inode) {
    proto::Read r;
    r.set_inode(inode);
    r.set_count(1);
    proto::ReadRes res;
    EXPECT_EQ(c->Call(r, res), kOk);
    return res.blocks_size() ? res.blocks(0).data() : "";
  }
  std::unique_ptr<Store> OpenStore() {
    auto s = srv.OpenStore();
    EXPECT_TRUE(s) << (s ? "" : s.error().msg);
    return s ? std::move(*s) : nullptr;
  }

  TestServer srv{Options()};
  Identity id;
  std::unique_ptr<Client> c;
  uint64_t ids = 1000;
  const std::string s1 = std::string(16, '\x01');
};

// Each change sent again under its ticket (as after a lost answer) gets the
// answer of the first time, byte for byte, and the state is as after one
// application; a resend that carries other content shows that nothing ran.
TEST_P(ExactlyOnce, AResendOfAnAppliedChangeGetsTheFirstAnswer) {
  ASSERT_EQ(Call(NewNode("/f", kFile)), kOk);
  ASSERT_EQ(Call(NewNode("/r1", kFile)), kOk);
  ASSERT_EQ(Call(NewNode("/x", kFile)), kOk);
  ASSERT_EQ(Call(Setxattr("/x", "user.old", "v", 0)), kOk);
  uint64_t file = c->NewNode("/data", kFile);
  struct Case {
    const char* what;
    Msg first, resend;
    std::function<void()> check;
  } cases[] = {
      {"mkdir", NewNode("/d", kDir), NewNode("/d", kDir), [&] { EXPECT_EQ(StatOf("/d").mode(), kDir); }},
      {"unlink", RemoveNode("/f"), RemoveNode("/f"), [&] { EXPECT_EQ(Exists("/f"), kENOENT); }},
      {"rename", Rename("/r1", "/r2"), Rename("/r1", "/r2"), [&] { EXPECT_EQ(Exists("/r2"), kOk); }},
      {"setxattr create", Setxattr("/x", "user.new", "1", 1), Setxattr("/x", "user.new", "1", 1),
       [&] { EXPECT_EQ(StatOf("/x").xattrs(), 2u); }},
      {"removexattr", PathName<proto::Removexattr>("/x", "user.old"), PathName<proto::Removexattr>("/x", "user.old"),
       [&] { EXPECT_EQ(StatOf("/x").xattrs(), 1u); }},
      {"write", Write(file, std::string(100, 'a')), Write(file, std::string(200, 'b')),
       [&] { EXPECT_EQ(Block0(file), std::string(100, 'a')); }},
      {"truncate", Truncate(file, 50), Truncate(file, 70), [&] { EXPECT_EQ(StatOf("/data").size(), 50u); }},
      {"chmod", Chmod("/x", 0600), Chmod("/x", 0644), [&] { EXPECT_EQ(StatOf("/x").mode() & 0777, 0600u); }},
  };
  uint32_t slot = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Ticket t{s1, slot++, 7};
    Answer first = Send(*c, *k.first, t);
    ASSERT_EQ(first.code, kOk);
    Answer again = Send(*c, *k.resend, t);
    EXPECT_EQ(again.code, kOk);
    EXPECT_EQ(again.data, first.data);
    k.check();
  }
  // Without a ticket nothing is recorded: the same mkdir finds its directory.
  EXPECT_EQ(Call(NewNode("/plain", kDir)), kOk);
  EXPECT_EQ(Call(NewNode("/plain", kDir)), kEEXIST);
}

// A number equal to the slot's is a resend, a higher one a new call, a lower
// one a late copy (refused). Failures are recorded too: the resend of an
// unlink that found nothing finds nothing, even once the name exists.
TEST_P(ExactlyOnce, TheSlotsNumberDecides) {
  EXPECT_EQ(Call(NewNode("/a", kDir), Ticket{s1, 3, 5}), kOk);
  EXPECT_EQ(Call(NewNode("/a", kDir), Ticket{s1, 3, 5}), kOk);
  EXPECT_EQ(Call(NewNode("/a", kDir), Ticket{s1, 3, 6}), kEEXIST);  // a new call
  EXPECT_EQ(Call(NewNode("/b", kDir), Ticket{s1, 3, 5}), refusal::kStaleSeq);
  EXPECT_EQ(Exists("/b"), kENOENT);
  ASSERT_EQ(Call(RemoveNode("/a", true)), kOk);
  EXPECT_EQ(Call(NewNode("/a", kDir), Ticket{s1, 3, 6}), kEEXIST) << "the recorded answer, not a new mkdir";
  EXPECT_EQ(Exists("/a"), kENOENT);

  EXPECT_EQ(Call(RemoveNode("/late"), Ticket{s1, 3, 9}), kENOENT);
  ASSERT_EQ(Call(NewNode("/late", kFile)), kOk);  // made meanwhile, by another device
  EXPECT_EQ(Call(RemoveNode("/late"), Ticket{s1, 3, 9}), kENOENT);
  EXPECT_EQ(Exists("/late"), kOk);
  // Other slots and other sessions count on their own.
  EXPECT_EQ(Call(NewNode("/c", kDir), Ticket{s1, 4, 1}), kOk);
  EXPECT_EQ(Call(NewNode("/d", kDir), Ticket{std::string(16, '\x02'), 3, 1}), kOk);
}

TEST_P(ExactlyOnce, TicketsOutOfBoundsAreRefused) {
  struct Case {
    const char* what;
    Ticket t;
    int32_t want;
  } cases[] = {
      {"session of 65 bytes", {std::string(65, 's'), 0, 1}, refusal::kBadRequest},
      {"slot 64", {s1, kReplySlots, 1}, refusal::kBadRequest},
      {"seq of 2^62", {s1, 0, kMaxReplySeq}, refusal::kBadRequest},
      {"session of 64 bytes, slot 63", {std::string(64, 's'), kReplySlots - 1, kMaxReplySeq - 1}, kOk},
      {"session of 1 byte", {"s", 0, 1}, kOk},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string path = "/n" + std::to_string(n++);
    EXPECT_EQ(Call(NewNode(path, kDir), k.t), k.want);
    EXPECT_EQ(Exists(path), k.want == kOk ? kOk : kENOENT);
  }
}

// A session belongs to its account: the same id under another account is
// another session. An account keeps its most recently used sessions only.
TEST_P(ExactlyOnce, SessionsAreTheirAccountsAndBounded) {
  auto other = srv.SignedIn("other@example.org");
  ASSERT_EQ(Call(NewNode("/same", kDir), Ticket{s1, 0, 1}), kOk);
  EXPECT_EQ(Send(*other, *NewNode("/same", kDir), Ticket{s1, 0, 1}).code, kOk) << "applied, not answered from ours";
  proto::GetStat g;
  g.set_path("/same");
  EXPECT_EQ(other->Call<proto::GetStatRes>(g), kOk);

  auto session = [](size_t i) { return "session " + std::to_string(i); };
  for (size_t i = 0; i <= kReplySessionsPerAccount; ++i)
    ASSERT_EQ(Call(NewNode("/s" + std::to_string(i), kDir), Ticket{session(i), 0, 1}), kOk);
  // The newest is kept; the oldest (s1's, then session 0) went.
  EXPECT_EQ(Call(NewNode("/s32", kDir), Ticket{session(kReplySessionsPerAccount), 0, 1}), kOk);
  EXPECT_EQ(Call(NewNode("/s1", kDir), Ticket{session(1), 0, 1}), kOk);
  EXPECT_EQ(Call(NewNode("/s0", kDir), Ticket{session(0), 0, 1}), kEEXIST);
  EXPECT_EQ(Call(NewNode("/same", kDir), Ticket{s1, 0, 1}), kEEXIST);
}

// A client that ends its session (a clean unmount) leaves nothing behind:
// the same ticket afterwards is a new call. A session unused for a day goes
// at a later sign-in; one used since stays.
TEST_P(ExactlyOnce, EndedAndIdleSessionsGo) {
  ASSERT_EQ(Call(NewNode("/e", kDir), Ticket{s1, 0, 1}), kOk);
  proto::EndSession end;
  EXPECT_EQ(Send(*c, end, std::nullopt).code, refusal::kBadRequest) << "names no session";
  EXPECT_EQ(Send(*c, end, Ticket{s1, 0, 0}).code, kOk);
  EXPECT_EQ(Send(*c, end, Ticket{"never used", 0, 0}).code, kOk);
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->FindReply(id.accId, s1, 0).value(), (std::optional<Reply>{}));
  EXPECT_EQ(Call(NewNode("/e", kDir), Ticket{s1, 0, 1}), kEEXIST);

  const std::string idle(16, 'i'), busy(16, 'b');
  ASSERT_EQ(Call(NewNode("/idle", kDir), Ticket{idle, 0, 1}), kOk);
  srv.ShiftClock(kReplySessionIdle + 60);
  ASSERT_EQ(Call(NewNode("/busy", kDir), Ticket{busy, 0, 1}), kOk);
  auto later = srv.Connect();
  ASSERT_EQ(later->Signin(id, Now() + kReplySessionIdle + 60), kOk);
  EXPECT_EQ(Call(NewNode("/idle", kDir), Ticket{idle, 0, 1}), kEEXIST) << "swept";
  EXPECT_EQ(Call(NewNode("/busy", kDir), Ticket{busy, 0, 1}), kOk) << "kept";
}

// The record of a change commits in the change's own transaction: a change
// whose record cannot be made (its slot moved on) leaves nothing of itself,
// and one that commits leaves its record. Every change of the store.
TEST_P(ExactlyOnce, AChangeCommitsWithItsRecordOrNotAtAll) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  const uint64_t acc = id.accId;
  const Time now{Now(), 0};
  ASSERT_EQ(Call(NewNode("/dir", kDir)), kOk);
  ASSERT_EQ(Call(NewNode("/x", kFile)), kOk);
  ASSERT_EQ(Call(Setxattr("/x", "user.a", "1", 0)), kOk);
  uint64_t file = c->NewNode("/file", kFile);
  const std::string block(64, 'z');
  const BlockIn blocks[] = {{0, block}};
  struct Case {
    const char* what;
    std::function<int32_t()> change;  // through the store
    std::function<bool()> applied;    // through the server
    uint64_t value;                   // the recorded value of a success (0: whatever the change answered)
  } cases[] = {
      {"NewNode", [&] { auto r = store->NewNode(acc, "/n", kFile, now); return r ? kOk : r.error(); },
       [&] { return Exists("/n") == kOk; }, 0},
      {"Write", [&] { auto r = store->Write(acc, file, blocks, now); return r ? kOk : r.error(); },
       [&] { return Block0(file) == block; }, 1},
      {"Truncate", [&] { auto r = store->Truncate(acc, file, 0, {}, 0, 0, now); return r ? kOk : r.error(); },
       [&] { return StatOf("/file").size() == 0; }, 0},
      {"SetXattr", [&] { auto r = store->SetXattr(acc, "/x", "user.b", "2", XattrMode::Any, now); return r ? kOk : r.error(); },
       [&] { return StatOf("/x").xattrs() == 2; }, 0},
      {"RemoveXattr", [&] { auto r = store->RemoveXattr(acc, "/x", "user.a", now); return r ? kOk : r.error(); },
       [&] { return StatOf("/x").xattrs() == 1; }, 0},
      {"ChangeAttr",
       [&] {
         AttrChange ch;
         ch.mode = 0600;
         auto r = store->ChangeAttr(acc, "/x", ch, now);
         return r ? kOk : r.error();
       },
       [&] { return (StatOf("/x").mode() & 0777) == 0600; }, 0},
      {"Rename", [&] { auto r = store->Rename(acc, "/x", "/y", now); return r ? kOk : r.error(); },
       [&] { return Exists("/y") == kOk; }, 0},
      {"RemoveNode", [&] { auto r = store->RemoveNode(acc, "/dir", true, now); return r ? kOk : r.error(); },
       [&] { return Exists("/dir") == kENOENT; }, 0},
  };
  uint32_t slot = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ReplyKey later{s1, slot, 9};
    ASSERT_TRUE(store->RecordReply(acc, later, kENOENT, now));  // a later call of the slot answered
    {
      ExpectedReply expect(*store, acc, ReplyKey{s1, slot, 8}, now);
      EXPECT_EQ(k.change(), refusal::kStaleSeq);
    }
    EXPECT_FALSE(k.applied());
    {
      ExpectedReply expect(*store, acc, ReplyKey{s1, slot, 10}, now);
      ASSERT_EQ(k.change(), kOk);
    }
    EXPECT_TRUE(k.applied());
    auto rec = store->FindReply(acc, s1, slot);
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ((*rec)->seq, 10u);
    EXPECT_EQ((*rec)->code, kOk);
    if (k.value) {
      EXPECT_EQ((*rec)->value, k.value);
    }
    ++slot;
  }
  // The node NewNode made is its recorded value.
  EXPECT_EQ(store->FindReply(acc, s1, 0).value()->value, StatOf("/n").inode());
  // Nothing expected: nothing recorded.
  ASSERT_TRUE(store->NewNode(acc, "/free", kFile, now));
  EXPECT_EQ(store->FindReply(acc, s1, slot).value(), (std::optional<Reply>{}));
}

// Two copies of one call on two connections at once (a resend that overtook
// its first attempt on another connection or frontend): one applies it, both
// answer as it did.
TEST_P(ExactlyOnce, CopiesOnTwoConnectionsAtOnceApplyOnce) {
  auto second = srv.Connect();
  ASSERT_EQ(second->Signin(id, Now() + 1), kOk);
  ASSERT_EQ(Call(NewNode("/p0", kFile)), kOk);
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    SCOPED_TRACE(seq);
    auto m = Rename("/p" + std::to_string((seq - 1) % 2), "/p" + std::to_string(seq % 2));
    Ticket t{s1, 0, seq};
    proto::Packet p;
    p.set_funchash(tovel::GetFuncHashVal(*m));
    p.set_data(m->SerializeAsString());
    p.set_session(t.session);
    p.set_seq(seq);
    p.set_id(++ids);
    c->SendPacket(p);
    second->SendPacket(p);
    EXPECT_EQ(Receive(*c, p.id()).code, kOk);
    EXPECT_EQ(Receive(*second, p.id()).code, kOk);
  }
  EXPECT_EQ(Exists("/p0"), kOk);
  EXPECT_EQ(Exists("/p1"), kENOENT);
}

VORN_ON_EVERY_BACKEND(ExactlyOnce);

}  // namespace
}  // namespace vornsrv
