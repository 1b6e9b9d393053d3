// The request multiplexer against a scripted TLS peer on loopback.
#include "tovelcli/ftpclient.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tovelcli/cache_limit.h"
#include "tovelcli/testing/client_harness.h"
#include "tovelcli/ticket.h"
#include "tovelcli/write_order.h"
#include "tovellib/codec.h"

namespace tovelcli {
namespace {

using namespace std::chrono_literals;
using testing::ClientHarness;
using testing::PeerConn;
using testing::ScriptedPeer;

// What the peer saw, shared with the test thread.
class Seen {
 public:
  void Add(const proto::Packet& p) {
    std::lock_guard lock(mu_);
    packets_.push_back(p);
    cv_.notify_all();
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return packets_.size() >= n; })) << "peer saw " << packets_.size();
  }
  std::vector<proto::Packet> Packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }
  std::vector<uint64_t> Ids() {
    std::vector<uint64_t> ids;
    for (auto& p : Packets()) ids.push_back(p.id());
    return ids;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<proto::Packet> packets_;
};

proto::Pong PongWithCode(int32_t code) {
  proto::Pong p;
  p.mutable_h()->set_code(code);
  return p;
}

// A call on its own thread: a Release of inode, whose answer is read as an
// OpenNodeRes (the peers answer with inode × 10); 0 when it failed.
std::future<uint64_t> InodeCall(ClientHarness& h, uint64_t inode) {
  return std::async(std::launch::async, [&h, inode] {
    proto::Release req;
    req.set_inode(inode);
    proto::OpenNodeRes res;
    auto r = h.client().Exec(req, res);
    return r ? res.inode() : 0;
  });
}

// Answers every request with an empty response of code 0 (a Pong for a Ping).
void AnswerAll(PeerConn& c, Seen& seen) {
  while (auto p = c.Recv()) {
    seen.Add(*p);
    c.Reply(p->id(), PongWithCode(0));  // h = code 0 decodes as any response's header
  }
}

// Never answers; records what arrives until the client goes away.
void AnswerNothing(PeerConn& c, Seen& seen) {
  while (auto p = c.Recv()) seen.Add(*p);
}

// Whether a call is answered again within two seconds (a silence ends with
// the first frame from the server; until then calls fail at once).
bool AnsweredAgain(ClientHarness& h) {
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    if (h.remote().Flush(2)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Multiplexer, IdsCountFromOneInWriteOrderPerClient) {
  Seen seen;
  ScriptedPeer peer([&](PeerConn& c) { AnswerAll(c, seen); });
  {
    ClientHarness h;
    h.Start(peer);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.remote().Flush(7));
    auto r = h.Stop();
    EXPECT_FALSE(r.goon);
    EXPECT_FALSE(r.err);
  }
  {
    ClientHarness h;  // a reconnection makes a new client
    h.Start(peer);
    ASSERT_TRUE(h.remote().Flush(7));
  }
  seen.WaitFor(4);
  EXPECT_EQ(seen.Ids(), (std::vector<uint64_t>{1, 2, 3, 1}));
  auto first = seen.Packets()[0];
  EXPECT_EQ(first.funchash(), tovel::FuncHashOfName("Flush"));
  EXPECT_EQ(first.data(), std::string("\x08\x07", 2));
}

TEST(Multiplexer, ConcurrentCallersEachGetTheirOwnAnswer) {
  Seen seen;
  // Echoes the request's inode back as the response's inode, out of order.
  ScriptedPeer peer([&](PeerConn& c) {
    std::vector<proto::Packet> held;
    while (auto p = c.Recv()) {
      seen.Add(*p);
      held.push_back(*p);
      if (held.size() == 4) {
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
          proto::Release req;
          req.ParseFromString(it->data());
          proto::OpenNodeRes res;
          res.set_inode(req.inode() * 10);
          c.Reply(it->id(), res);
        }
        held.clear();
      }
    }
  });
  ClientHarness h;
  h.Start(peer);
  std::vector<std::future<uint64_t>> calls;
  for (uint64_t i = 1; i <= 8; ++i) calls.push_back(InodeCall(h, i));
  for (uint64_t i = 1; i <= 8; ++i) EXPECT_EQ(calls[i - 1].get(), i * 10);
  auto ids = seen.Ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A call fails with "request timeout" only at the give-up limit (here equal
// to the time-out); an answer after that is logged and dropped.
TEST(Multiplexer, GiveUpThenLateResponseIsDropped) {
  Seen seen;
  std::promise<void> lateSent;
  ScriptedPeer peer([&](PeerConn& c) {
    c.SendRaw(std::string(4, '\0'));  // an empty frame: packet id 0
    auto first = c.Recv();
    seen.Add(*first);
    std::this_thread::sleep_for(400ms);
    c.Reply(first->id(), PongWithCode(0));
    lateSent.set_value();
    AnswerAll(c, seen);
  });
  ClientHarness h;
  ::testing::internal::CaptureStderr();
  h.Start(peer, Timing{.requestTimeout = 200ms, .scanInterval = 10ms, .pingInterval = 1h, .requestGiveUp = 200ms});
  auto t0 = std::chrono::steady_clock::now();
  auto r = h.remote().Flush(1);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kRequestTimeout);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 390ms);
  lateSent.get_future().wait();
  // The loop goes on: once the late answer has arrived (it ends the silence;
  // until then calls fail at once without being sent), a call is answered.
  EXPECT_TRUE(AnsweredAgain(h));
  h.Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("request[0] not found"), std::string::npos) << log;
  EXPECT_NE(log.find("request[1] timeout"), std::string::npos) << log;
  EXPECT_NE(log.find("request[1] not found"), std::string::npos) << log;
  EXPECT_EQ(seen.Ids(), (std::vector<uint64_t>{1, 2}));
}

// A release nobody waits for goes out in order before later requests; its
// answer, even when it comes after a later request's, is matched and dropped.
TEST(Multiplexer, PostedReleaseGoesOutInOrderAndItsAnswerIsDropped) {
  Seen seen;
  // Echoes inode × 10; the answer to inode 5 waits for the next request's.
  ScriptedPeer peer([&](PeerConn& c) {
    std::optional<proto::Packet> held;
    while (auto p = c.Recv()) {
      seen.Add(*p);
      proto::Release req;
      req.ParseFromString(p->data());
      proto::OpenNodeRes res;
      res.set_inode(req.inode() * 10);
      if (req.inode() == 5) {
        held = *p;
        continue;
      }
      c.Reply(p->id(), res);
      if (held) {
        res.set_inode(50);
        c.Reply(std::exchange(held, std::nullopt)->id(), res);
      }
    }
  });
  ClientHarness h;
  ::testing::internal::CaptureStderr();
  h.Start(peer);
  h.remote().ReleaseUnwaited(5, false);
  EXPECT_EQ(InodeCall(h, 6).get(), 60u);
  EXPECT_EQ(InodeCall(h, 7).get(), 70u);
  h.Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("not found"), std::string::npos) << log;
  EXPECT_EQ(seen.Ids(), (std::vector<uint64_t>{1, 2, 3}));
  auto first = seen.Packets()[0];
  EXPECT_EQ(first.funchash(), tovel::FuncHashOfName("Release"));
  EXPECT_EQ(first.data(), std::string("\x08\x05", 2));  // inode 5, dir false
}

// A posted request the server leaves unanswered is given up like any other:
// its late answer finds nothing waiting, and later calls are answered.
TEST(Multiplexer, UnansweredPostIsGivenUpAtTheLimit) {
  Seen seen;
  std::promise<void> lateSent;
  ScriptedPeer peer([&](PeerConn& c) {
    auto first = c.Recv();
    seen.Add(*first);
    std::this_thread::sleep_for(400ms);
    c.Reply(first->id(), PongWithCode(0));
    lateSent.set_value();
    AnswerAll(c, seen);
  });
  ClientHarness h;
  ::testing::internal::CaptureStderr();
  h.Start(peer, Timing{.requestTimeout = 100ms, .scanInterval = 10ms, .pingInterval = 1h, .requestGiveUp = 200ms});
  proto::Release req;
  req.set_inode(5);
  ASSERT_TRUE(h.client().Post(req));
  lateSent.get_future().wait();
  EXPECT_TRUE(AnsweredAgain(h));
  h.Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("request[1] timeout"), std::string::npos) << log;
  EXPECT_NE(log.find("request[1] not found"), std::string::npos) << log;
  EXPECT_EQ(seen.Ids(), (std::vector<uint64_t>{1, 2}));
}

// Starts three callers that the peer never answers and waits until all three
// requests were written.
std::vector<std::future<Result<void>>> ThreeWaitingCallers(ClientHarness& h, Seen& seen) {
  std::vector<std::future<Result<void>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&h, i] { return h.remote().Flush(i + 1); }));
  seen.WaitFor(3);
  return calls;
}

TEST(Multiplexer, SignalDiscardsWaitingCallers) {
  Seen seen;
  ScriptedPeer peer([&](PeerConn& c) { AnswerNothing(c, seen); });
  ClientHarness h;
  h.Start(peer);
  auto calls = ThreeWaitingCallers(h, seen);
  h.signals().Post(SIGTERM);
  auto r = h.Finish();
  EXPECT_FALSE(r.goon);
  EXPECT_FALSE(r.err);
  for (auto& c : calls) {
    auto res = c.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().msg, kRequestDiscard);
  }
  // After the loop: at once, without waiting.
  auto late = h.remote().Flush(9);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().msg, kRequestDiscard);
}

TEST(Multiplexer, CleanEofDiscardsWaitingCallersAndAsksToReconnect) {
  Seen seen;
  ScriptedPeer peer([&](PeerConn& c) {
    for (int i = 0; i < 3; ++i) seen.Add(*c.Recv());
    c.Close();
  });
  ClientHarness h;
  ::testing::internal::CaptureStderr();
  h.Start(peer);
  auto calls = ThreeWaitingCallers(h, seen);
  auto r = h.Finish();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.goon);
  EXPECT_FALSE(r.err) << r.err->msg;
  EXPECT_NE(log.find("read EOF"), std::string::npos) << log;
  for (auto& c : calls) {
    auto res = c.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().msg, kRequestDiscard);
  }
}

TEST(Multiplexer, PingFailuresAreOnlyLogged) {
  Seen seen;
  ScriptedPeer peer([&](PeerConn& c) {
    int pings = 0;
    while (auto p = c.Recv()) {
      seen.Add(*p);
      if (p->funchash() != tovel::FuncHashOfName("Ping")) {
        c.Reply(p->id(), PongWithCode(0));
        continue;
      }
      ++pings;
      if (pings == 1) c.Reply(p->id(), PongWithCode(-10000));
      if (pings == 2) c.Reply(p->id(), PongWithCode(-9999));
      if (pings == 3) c.Reply(p->id(), proto::Pong());  // no header: code 0
      // later pings go unanswered and time out
    }
  });
  ClientHarness h;
  ::testing::internal::CaptureStderr();
  h.Start(peer, Timing{.requestTimeout = 100ms, .scanInterval = 10ms, .pingInterval = 60ms, .requestGiveUp = 100ms});
  seen.WaitFor(5);
  std::this_thread::sleep_for(150ms);  // the fourth ping has timed out by now
  // The unanswered pings are a silence past its limit: a call fails at once
  // (the server answers no ping), but the loop goes on.
  auto flushed = h.remote().Flush(1);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().msg, kRequestTimeout);
  auto r = h.Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.goon);  // ended by the signal, not by a ping
  EXPECT_NE(log.find("errno=-10000"), std::string::npos) << log;
  EXPECT_EQ(log.find("errno=-9999"), std::string::npos) << log;
  EXPECT_NE(log.find(kRequestTimeout), std::string::npos) << log;
  proto::Ping ping;
  ASSERT_TRUE(ping.ParseFromString(seen.Packets()[0].data()));
  EXPECT_GT(ping.time().seconds(), 1600000000);
}

TEST(Multiplexer, EncoderRefusalEndsLoopAskingToReconnect) {
  Seen seen;
  ScriptedPeer peer([&](PeerConn& c) { AnswerAll(c, seen); });
  ClientHarness h;
  ::testing::internal::CaptureStderr();
  h.Start(peer);
  ASSERT_TRUE(h.remote().Flush(1));
  auto refused = h.remote().Setxattr("/f", "user.\xff", "v", 0);
  auto r = h.Finish();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().msg.find("invalid UTF-8"), std::string::npos) << refused.error().msg;
  EXPECT_TRUE(r.goon);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->msg, refused.error().msg);
  EXPECT_NE(log.find(refused.error().msg), std::string::npos);
  EXPECT_EQ(seen.Ids(), (std::vector<uint64_t>{1}));  // nothing of the refused request was written
}

// Bad input from the peer ends the connection with an error; the waiting
// caller is released with "request discard".
TEST(Multiplexer, BadStreamsEndTheConnection) {
  struct Case {
    const char* what;
    std::function<void(PeerConn&)> send;
    std::string err;
  } cases[] = {
      {"frame cut short by the end of the stream",
       [](PeerConn& c) {
         c.SendRaw(std::string("\0\0\0\x0a", 4) + "123456789");
         c.Close();
       },
       tovel::kIncompleteData},
      {"payload that is not a packet",
       [](PeerConn& c) { c.SendRaw(std::string("\0\0\0\x03\xff\xff\xff", 7)); },
       "proto: cannot parse invalid wire-format data"},
      {"frame larger than the receive buffer",
       [](PeerConn& c) {
         std::string big(tovel::kClientRecvBuffer, 'x');
         big.replace(0, 4, "\x00\x50\x00\x00", 4);  // length 5 MiB: 4 bytes too many
         c.SendRaw(big);
       },
       tovel::kTokenTooLong},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Seen seen;
    ScriptedPeer peer([&](PeerConn& c) {
      seen.Add(*c.Recv());
      tc.send(c);
      while (c.Recv()) {
      }
    });
    ClientHarness h;
    ::testing::internal::CaptureStderr();
    h.Start(peer);
    auto call = std::async(std::launch::async, [&] { return h.remote().Flush(1); });
    auto r = h.Finish();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.goon);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->msg, tc.err);
    auto res = call.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().msg, kRequestDiscard);
  }
}

TEST(Multiplexer, WrongShapedResponseFailsOnlyThatCall) {
  Seen seen;
  ScriptedPeer peer([&](PeerConn& c) {
    auto p = c.Recv();
    seen.Add(*p);
    proto::Packet bad;
    bad.set_id(p->id());
    bad.set_data("\xff\xff");
    c.SendRaw(*tovel::FramePacket(bad));
    AnswerAll(c, seen);
  });
  ClientHarness h;
  h.Start(peer);
  auto r = h.remote().GetStat("/", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "proto: cannot parse invalid wire-format data");
  EXPECT_TRUE(h.remote().Flush(1));
}

// A stream whose writes fail, to reach the send error path without a network.
class FailingWrites : public tovel::ByteStream {
 public:
  Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return tovel::Fail("use of closed network connection");
  }
  Result<void> Write(std::span<const uint8_t>) override { return tovel::Fail("write: broken pipe"); }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(Multiplexer, CallerWhoseWriteFailedGetsTheWriteError) {
  auto dir = testing::TempDir();
  auto client = FtpClient::Init(std::make_unique<FailingWrites>());
  Carrier carrier(*client, SigninAnswer{});
  SignalQueue sig;
  FtpClient::LoopResult result{};
  ::testing::internal::CaptureStderr();
  std::thread loop([&] { result = client->HandleRequests(sig); });
  auto r = carrier.Flush(1);
  loop.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "write: broken pipe");
  EXPECT_TRUE(result.goon);
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err->msg, "write: broken pipe");
  EXPECT_NE(log.find("write: broken pipe"), std::string::npos);
}

size_t Count(const std::string& log, std::string_view what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// A pause longer than the time-out but shorter than the give-up limit costs
// time, not errors: every caller gets its own answer, each request is logged
// late once, and the silence is told in one line each way.
TEST(Multiplexer, PauseShorterThanGiveUpAnswersEveryCall) {
  Seen seen;
  ScriptedPeer peer([&](PeerConn& c) {
    std::vector<proto::Packet> held;
    while (held.size() < 3) {
      auto p = c.Recv();
      if (!p) return;
      seen.Add(*p);
      held.push_back(*p);
    }
    std::this_thread::sleep_for(400ms);
    for (auto& p : held) {
      proto::Release req;
      req.ParseFromString(p.data());
      proto::OpenNodeRes res;
      res.set_inode(req.inode() * 10);
      c.Reply(p.id(), res);
    }
    AnswerAll(c, seen);
  });
  ClientHarness h;
  ::testing::internal::CaptureStderr();
  h.Start(peer, Timing{.requestTimeout = 100ms, .scanInterval = 10ms, .pingInterval = 1h, .requestGiveUp = 5s});
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<uint64_t>> calls;
  for (uint64_t i = 1; i <= 3; ++i) calls.push_back(InodeCall(h, i));
  for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(calls[i - 1].get(), i * 10);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms);
  EXPECT_TRUE(h.remote().Flush(1));
  h.Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(Count(log, fmt::format("request[{}] timeout", id)), 1u) << log;
  EXPECT_EQ(Count(log, "not found"), 0u) << log;
  EXPECT_EQ(Count(log, "server not answering"), 1u) << log;
  EXPECT_EQ(Count(log, "server answering again"), 1u) << log;
  EXPECT_LT(log.find("request[1] timeout"), log.find("server answering again"));
  EXPECT_LT(log.find("server not answering"), log.find("server answering again"));
  EXPECT_EQ(seen.Ids(), (std::vector<uint64_t>{1, 2, 3, 4}));  // nothing sent twice
}

// A silence is bounded as a whole: a call written during it gives up when
// the first one does, later calls fail at once without being sent, pings
// probe the server, and the first answer ends the silence.
TEST(Multiplexer, ASilencePastTheLimitFailsLaterCallsAtOnceUntilTheServerAnswers) {
  Seen seen;
  std::atomic<bool> silent{true};
  ScriptedPeer peer([&](PeerConn& c) {
    while (auto p = c.Recv()) {
      seen.Add(*p);
      if (!silent.load()) c.Reply(p->id(), PongWithCode(0));
    }
  });
  ClientHarness h;
  ::testing::internal::CaptureStderr();
  h.Start(peer, Timing{.requestTimeout = 100ms, .scanInterval = 10ms, .pingInterval = 1h, .requestGiveUp = 400ms});
  auto call = [&h] {
    proto::Release req;
    req.set_inode(1);
    proto::ReleaseRes res;
    return h.client().Exec(req, res);
  };
  auto t0 = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, call);
  std::this_thread::sleep_for(250ms);
  auto second = std::async(std::launch::async, call);  // written inside the silence
  ASSERT_FALSE(first.get());
  auto r = second.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kRequestTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms) << "the second call waited a limit of its own";

  seen.WaitFor(2);
  for (int i = 0; i < 3; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto late = call();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().msg, kRequestTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t, 50ms);
  }

  // The server answers again: the probing ping ends the silence.
  silent.store(false);
  bool answered = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; !answered && std::chrono::steady_clock::now() < until;) {
    answered = bool(call());
    if (!answered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(answered) << "the silence never ended";
  h.Stop();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "server not answering"), 1u) << log;
  EXPECT_EQ(Count(log, "server answering again"), 1u) << log;
  size_t releases = 0;
  for (const auto& p : seen.Packets())
    if (p.funchash() == tovel::GetFuncHashVal(proto::Release{})) ++releases;
  EXPECT_EQ(releases, 3u) << "calls failed at once must not be sent";
}

// Calls waiting past their time-out are discarded at once when the
// connection ends (the layer above may send them again on the next one).
TEST(Multiplexer, LateCallsAreDiscardedWhenTheConnectionEnds) {
  Seen seen;
  ScriptedPeer peer([&](PeerConn& c) {
    for (int i = 0; i < 3; ++i) seen.Add(*c.Recv());
    std::this_thread::sleep_for(300ms);
    c.Close();
  });
  ClientHarness h;
  ::testing::internal::CaptureStderr();
  h.Start(peer, Timing{.requestTimeout = 100ms, .scanInterval = 10ms, .pingInterval = 1h, .requestGiveUp = 30s});
  auto t0 = std::chrono::steady_clock::now();
  auto calls = ThreeWaitingCallers(h, seen);
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    auto res = c.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().msg, kRequestDiscard);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(h.Finish().goon);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "server not answering"), 1u) << log;
}

// Many callers while the loop ends: each one is answered (by the server, or
// with "request discard"), none is left waiting for a registration that
// the end of the loop missed.
TEST(Multiplexer, NoCallerWaitsAfterTheLoopEnds) {
  Seen seen;
  ScriptedPeer peer([&](PeerConn& c) { AnswerAll(c, seen); });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ClientHarness h;
    h.Start(peer, Timing{.requestTimeout = 30s, .scanInterval = 50ms, .pingInterval = 1h, .requestGiveUp = 30s});
    std::atomic<bool> go{false};
    std::vector<std::future<void>> callers;
    for (int i = 0; i < 16; ++i) {
      callers.push_back(std::async(std::launch::async, [&h, &go, i] {
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < 50; ++k) {
          if (!h.remote().Flush(i)) return;  // discarded, or the write met the closed stream
        }
      }));
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    h.signals().Post(SIGTERM);
    h.Finish();
    for (auto& c : callers) ASSERT_EQ(c.wait_for(5s), std::future_status::ready) << "a caller never got an answer";
  }
}

// A server that stops reading holds no writer past the write deadline that
// Connect sets: the write fails, its caller gets the error and the loop
// ends asking to reconnect.
TEST(Multiplexer, WriteDeadlineFromConnect) {
  std::promise<void> done;
  auto over = done.get_future().share();
  ScriptedPeer peer([over](PeerConn&) { over.wait_for(10s); });  // reads nothing
  auto conn = Connect(peer.Addr(), "localhost", 300ms);
  ASSERT_TRUE(conn.has_value()) << conn.error().msg;
  auto client = FtpClient::Init(std::move(*conn));
  Carrier carrier(*client, SigninAnswer{});
  auto remote = seal::SealedRemote::Make(carrier, testing::FixedKey(), seal::Format::V1).value();
  SignalQueue sig;
  FtpClient::LoopResult result{};
  ::testing::internal::CaptureStderr();
  std::thread loop([&] { result = client->HandleRequests(sig); });
  auto t0 = std::chrono::steady_clock::now();
  // 32 MiB, of 32 files (pushes of one file would wait for each other): more
  // than the socket buffers hold.
  std::vector<std::future<Result<uint64_t>>> writers;
  for (int i = 0; i < 32; ++i) {
    writers.push_back(std::async(std::launch::async, [&remote, i] {
      std::vector<FileBlock> blocks(256, FileBlock{uint64_t(i), std::string(4096, 'w')});
      return remote->Write(uint64_t(i) + 1, blocks);
    }));
  }
  int deadlineErrors = 0;
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    auto r = w.get();
    ASSERT_FALSE(r);
    if (r.error().msg == "write: deadline exceeded") ++deadlineErrors;
    else EXPECT_EQ(r.error().msg, kRequestDiscard);
  }
  loop.join();
  ::testing::internal::GetCapturedStderr();
  done.set_value();
  EXPECT_EQ(deadlineErrors, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(result.err);  // the write's error, or the receiver's on the stream it closed
  EXPECT_TRUE(result.goon);
}

// The block cache layer takes the store's size limit from
// VORNCLI_CACHE_LIMIT; a value that is not a byte count is logged and the
// default used instead.
// The exactly-once ticket: a data-changing request carries the ticket of its
// call, once per attempt, and only to a server that announced
// "exactly-once"; reads never carry one. EndSession names the session.
TEST(Carrier, TicketsGoOnChangesToAServerThatAnnouncedThem) {
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "older server");
    Seen seen;
    ScriptedPeer peer([&](PeerConn& c) {
      while (auto p = c.Recv()) {
        seen.Add(*p);
        if (p->funchash() == tovel::FuncHashOfName("Signin")) {
          proto::SigninRes res;
          res.add_extensions(kReaddirPages);
          if (announced) res.add_extensions(kExactlyOnce);
          c.Reply(p->id(), res);
        } else {
          c.Reply(p->id(), PongWithCode(0));
        }
      }
    });
    ClientHarness h;
    h.Start(peer);
    auto answer = h.Signin(proto::Signin_Data{}, "sig");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->exactlyOnce, announced);
    const std::string session(16, 'S');
    {
      auto attempt = h.carrier().Ticketed(Ticket{session, 5, 42});
      ASSERT_TRUE(attempt);
      ASSERT_TRUE(attempt->GetStat("/a", 0));             // a read: no ticket
      ASSERT_TRUE(attempt->Chmod("/a", 0600));            // takes it
      ASSERT_TRUE(attempt->Removexattr("/a", "user.x"));  // a second change of the attempt: none
      auto resend = h.carrier().Ticketed(Ticket{session, 5, 42});
      ASSERT_TRUE(resend->Chmod("/a", 0600));             // takes it again
    }
    ASSERT_TRUE(h.remote().Rename("/a", "/b"));  // not through a ticketed view
    h.carrier().EndSessionUnwaited(session);
    ASSERT_TRUE(h.remote().Flush(1));  // after the posted EndSession
    h.Stop();
    auto packets = seen.Packets();
    std::vector<std::string> got;
    for (const auto& p : packets) {
      if (p.funchash() == tovel::FuncHashOfName("Signin")) continue;
      got.push_back(fmt::format("{}:{}:{}:{}", p.funchash() == tovel::FuncHashOfName("EndSession") ? "end" : "req",
                                p.session(), p.slot(), p.seq()));
    }
    std::vector<std::string> want = announced ? std::vector<std::string>{"req::0:0", "req:" + session + ":5:42",
                                                                         "req::0:0", "req:" + session + ":5:42",
                                                                         "req::0:0", "end:" + session + ":0:0",
                                                                         "req::0:0"}
                                              : std::vector<std::string>{"req::0:0", "req::0:0", "req::0:0",
                                                                         "req::0:0", "req::0:0", "req::0:0"};
    EXPECT_EQ(got, want);
  }
}

// Two pushes of one file at once: to a server that announced
// "ordered-pushes" the second goes out before the first is answered, marked
// after_previous; to one that did not, it waits, and fails unsent with the
// first one's refusal.
TEST(Carrier, APushOfAFileFollowsTheUnansweredOne) {
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "older server");
    Seen seen;
    ScriptedPeer peer([&](PeerConn& c) {
      std::vector<uint64_t> writes;
      while (auto p = c.Recv()) {
        seen.Add(*p);
        if (p->funchash() == tovel::FuncHashOfName("Signin")) {
          proto::SigninRes res;
          if (announced) res.add_extensions(kOrderedPushes);
          c.Reply(p->id(), res);
          continue;
        }
        writes.push_back(p->id());
        // Answered (refused) once both are in, or the first alone after a
        // while when the second does not come.
        if (announced && writes.size() < 2) continue;
        if (!announced) std::this_thread::sleep_for(100ms);
        for (uint64_t id : writes) c.Reply(id, PongWithCode(tovel::refusal::kQuota));
        writes.clear();
      }
    });
    ClientHarness h;
    h.Start(peer);
    ASSERT_TRUE(h.Signin(proto::Signin_Data{}, "sig"));
    std::vector<FileBlock> first{{0, "one"}}, second{{1, "two"}};
    auto a = std::async(std::launch::async, [&] { return h.carrier().Write(7, first); });
    seen.WaitFor(2);
    auto b = std::async(std::launch::async, [&] { return h.carrier().Write(7, second); });
    auto ra = a.get(), rb = b.get();
    ASSERT_FALSE(ra);
    ASSERT_FALSE(rb);
    EXPECT_EQ(rb.error().code, ra.error().code);
    h.Stop();
    std::vector<bool> marks;
    for (const auto& p : seen.Packets()) {
      proto::Write w;
      if (p.funchash() == tovel::FuncHashOfName("Write") && w.ParseFromString(p.data()))
        marks.push_back(w.after_previous());
    }
    const std::vector<bool> want = announced ? std::vector<bool>{false, true} : std::vector<bool>{false};
    EXPECT_EQ(marks, want);
  }
}

TEST(BlockCacheLayerOpen, CacheLimitFromTheEnvironment) {
  struct Case {
    const char* value;
    int64_t filesLeft;
    bool logged;
  } cases[] = {{"0", 0, false}, {"1073741824", 2, false}, {"lots", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string path = testing::TempDir() + "/vorn.cache";
    {
      auto cache = Cache::Init(path);
      cache->WriteCachedFileBlocks(1, 0, 1, "A", {{0, "a"}}, false);
      cache->WriteCachedFileBlocks(2, 0, 1, "B", {{0, "b"}}, false);
    }
    ::setenv(kCacheLimitEnv, c.value, 1);
    ::testing::internal::CaptureStderr();
    auto client = FtpClient::Init(std::make_unique<FailingWrites>());
    Carrier carrier(*client, SigninAnswer{});
    auto layer = BlockCacheLayer::Open(carrier, path);
    std::string log = ::testing::internal::GetCapturedStderr();
    ::unsetenv(kCacheLimitEnv);
    auto db = std::move(*tovel::sqlite::Db::Open(path));
    auto q = db->Prepare("SELECT count(*) FROM cached_files");
    ASSERT_TRUE(*q->Step());
    EXPECT_EQ(q->Int(0), c.filesLeft);
    EXPECT_EQ(log.find(kCacheLimitEnv) != std::string::npos, c.logged) << log;
  }
}

}  // namespace
}  // namespace tovelcli
