// The request multiplexer: Exec writes each request with the next identifier
// on the caller's own thread, the receiver answers each caller exactly once,
// and the loop times requests out and ends the connection. No request waits
// for a hand-over to another thread on its way out or back, which is most of
// a round trip's cost on loopback.
#include "tovelcli/ftpclient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tovelcli/packet_view.h"
#include "tovelcli/request.h"
#include "tovellib/codec.h"
#include "tovellib/log.h"
#include "tovellib/time_convert.h"

namespace tovelcli {

using Clock = std::chrono::steady_clock;

// How often a silence past its limit is probed with a ping.
constexpr std::chrono::seconds kProbeInterval{1};
using tovel::Error;

void FtpClient::Call::Answer(Reply r) {
  {
    std::lock_guard lock(mu);
    if (reply) return;  // one answer per request
    reply = std::move(r);
  }
  cv.notify_one();
}

FtpClient::Reply FtpClient::Failure(tovel::Error err) {
  Reply r;
  r.err = std::move(err);
  return r;
}

FtpClient::Reply FtpClient::Call::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return reply.has_value(); });
  return std::move(*reply);
}

FtpClient::FtpClient(std::unique_ptr<tovel::ByteStream> conn, Timing timing)
    : conn_(std::move(conn)), timing_(timing), giveUpMs_(timing.requestGiveUp.count()),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) VFATAL("eventfd: {}", std::strerror(errno));
}

std::unique_ptr<FtpClient> FtpClient::Init(std::unique_ptr<tovel::ByteStream> conn, Timing timing) {
  return std::unique_ptr<FtpClient>(new FtpClient(std::move(conn), timing));
}

FtpClient::~FtpClient() {
  bool ran;
  {
    std::lock_guard lock(mu_);
    ran = ended_;
  }
  if (!ran) destroy();  // a client whose loop never ran still releases its callers
  reapPings(true);
  ::close(wakeFd_);
}

void FtpClient::SetRequestGiveUp(std::chrono::milliseconds limit) { giveUpMs_.store(limit.count()); }

void FtpClient::wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

Result<void> FtpClient::Exec(const google::protobuf::Message& req, google::protobuf::Message& res,
                             std::string_view tail) {
  return exec(req, res, false, tail);
}

Result<void> FtpClient::ExecWithBlocks(const google::protobuf::Message& req, uint32_t blocksField,
                                       std::span<const FileBlock> blocks, google::protobuf::Message& res,
                                       std::string_view tail) {
  return exec(req, res, false, tail, blocksField, blocks);
}

std::chrono::milliseconds FtpClient::giveUpLimit() const {
  return std::max(timing_.requestTimeout, std::chrono::milliseconds(giveUpMs_.load()));
}

bool FtpClient::silenceOver(Clock::time_point now) const { return silent_ && now >= silentSince_ + giveUpLimit(); }

Result<std::shared_ptr<FtpClient::Call>> FtpClient::start(const google::protobuf::Message& req, bool probe,
                                                          std::string_view tail, bool waitToSend,
                                                          uint32_t blocksField, std::span<const FileBlock> blocks) {
  auto call = std::make_shared<Call>();
  call->probe = probe;
  call->funcHash = tovel::GetFuncHashVal(req);
  // The encoder's work is done here, on the caller's thread; the loop acts on
  // its outcome exactly as if it had serialised the request itself.
  if (auto utf8 = CheckUtf8(req); !utf8) {
    call->encodeErr = utf8.error();
  } else if (auto frame = OutFrame::OfWithBlocks(req, blocksField, blocks, tail); !frame) {
    call->encodeErr = frame.error();
  } else {
    call->frame = std::move(*frame);
  }
  std::unique_lock sending(sendMu_, std::defer_lock);
  if (!waitToSend && !sending.try_lock()) return tovel::Fail("request busy");
  if (!sending.owns_lock()) sending.lock();
  {
    // After the end (or a broken write) nothing is sent, not even a request
    // the encoder refused.
    std::lock_guard lock(mu_);
    if (ended_ || failure_) return tovel::Fail(kRequestDiscard);
  }
  if (auto sent = send(call); !sent) {
    fail(sent.error());
    return std::unexpected(sent.error());
  }
  return call;
}

Result<void> FtpClient::exec(const google::protobuf::Message& req, google::protobuf::Message& res, bool probe,
                             std::string_view tail, uint32_t blocksField, std::span<const FileBlock> blocks) {
  auto call = start(req, probe, tail, true, blocksField, blocks);
  if (!call) return std::unexpected(call.error());
  return Await(Sent(std::move(*call)), res);
}

Result<FtpClient::Sent> FtpClient::SendWithBlocks(const google::protobuf::Message& req, uint32_t blocksField,
                                                  std::span<const FileBlock> blocks, std::string_view tail) {
  auto call = start(req, false, tail, true, blocksField, blocks);
  if (!call) return std::unexpected(call.error());
  return Sent(std::move(*call));
}

Result<void> FtpClient::Await(Sent sent, google::protobuf::Message& res) {
  Reply reply = sent.call_->Wait();
  if (reply.err) return std::unexpected(*reply.err);
  res.Clear();
  if (!res.ParseFromArray(reply.frame.bytes.get() + reply.offset, static_cast<int>(reply.size)))
    return tovel::Fail("proto: cannot parse invalid wire-format data");
  return {};
}

Result<void> FtpClient::Post(const google::protobuf::Message& req, std::string_view tail, bool waitToSend) {
  auto call = start(req, false, tail, waitToSend);
  if (!call) return std::unexpected(call.error());
  // Answered already only when it was not sent; otherwise whoever answers it
  // (the receiver, the time-out scan or the end) drops the last share of it.
  std::lock_guard lock((*call)->mu);
  if ((*call)->reply && (*call)->reply->err) return std::unexpected(*(*call)->reply->err);
  return {};
}

Result<void> FtpClient::send(const std::shared_ptr<Call>& call) {
  if (call->encodeErr) return std::unexpected(*call->encodeErr);  // no identifier used
  uint64_t id = 0;
  bool over, silenced = false;
  {
    // Checked and registered under one lock: either destroy() finds the entry
    // and discards it, or the loop has ended and the call is discarded here.
    // Registered before the write: the answer may arrive before the write
    // returns. The time-outs count from the write's return.
    std::lock_guard lock(mu_);
    over = ended_ || failure_;
    silenced = !over && !call->probe && silenceOver(Clock::now());
    if (!over && !silenced) {
      id = nextId();
      call->deadline = call->giveUp = Clock::time_point::max();
      requestMap_.emplace(id, call);
    }
  }
  if (over || silenced) {
    call->Answer(Failure(Error{over ? kRequestDiscard : kRequestTimeout}));
    return {};
  }
  // The request was serialised into its frame once; only the envelope's
  // head is written now, in front of it.
  call->frame->SetHead(id, call->funcHash);
  auto w = conn_->Write(call->frame->Bytes());
  call->frame.reset();  // the call may wait long for its answer; its bytes need not
  if (!w) {
    std::lock_guard lock(mu_);
    requestMap_.erase(id);
    return w;
  }
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  call->sent = now;
  call->deadline = now + timing_.requestTimeout;
  call->giveUp = now + giveUpLimit();
  return {};
}

void FtpClient::fail(const tovel::Error& err) {
  {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = err;
  }
  wake();
}

void FtpClient::recv() {
  InFrames reader(*conn_);
  for (;;) {
    auto next = reader.Next();
    Received item;
    if (!next) {
      item.err = next.error();
    } else if (!next->has_value()) {
      {
        std::lock_guard lock(mu_);
        if (ended_) return;  // our own close, not the server's
      }
      VLOG("read EOF");
      item.closed = true;
    } else {
      // An answer goes straight to its caller; what cannot be matched ends
      // the connection through the loop.
      auto pack = DecodePacket((*next)->Span());
      if (!pack) {
        item.err = Error{"proto: cannot parse invalid wire-format data"};
        VLOG("{}", item.err->msg);
      } else {
        std::shared_ptr<Call> call;
        bool answeringAgain;
        {
          std::lock_guard lock(mu_);
          if (ended_) return;
          answeringAgain = std::exchange(silent_, false);
          if (auto it = requestMap_.find(pack->id); it != requestMap_.end()) {
            call = std::move(it->second);
            requestMap_.erase(it);
          }
        }
        if (answeringAgain) VLOG("server answering again");
        if (call) {
          call->Answer(Reply{std::move(**next), pack->dataOffset, pack->dataSize, std::nullopt});
        } else {
          VLOG("request[{}] not found", pack->id);
        }
        continue;
      }
    }
    bool last = item.err.has_value() || item.closed;
    {
      std::unique_lock lock(mu_);
      recvRoom_.wait(lock, [&] { return ended_ || !received_; });
      if (ended_) return;  // nobody takes it any more
      received_ = std::move(item);
    }
    wake();
    if (last) return;
  }
}

void FtpClient::ping() {
  proto::Ping req;
  tovel::SetTimestamp(req.mutable_time(), tovel::WallClockNow());
  proto::Pong res;
  if (auto r = exec(req, res, true); !r) {
    VLOG("{}", r.error().msg);
    return;
  }
  int32_t code = res.has_h() ? res.h().code() : 0;  // no header: taken as success
  if (code <= -10000) VLOG("errno={}", code);
}

void FtpClient::startPing() {
  reapPings(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  pingTasks_.push_back({std::thread([this, done] {
                          ping();
                          done->store(true);
                        }),
                        done});
}

void FtpClient::reapPings(bool all) {
  std::erase_if(pingTasks_, [all](PingTask& t) {
    if (!all && !t.done->load()) return false;
    t.thread.join();
    return true;
  });
}

// A request past its time-out is logged once and keeps waiting; one past
// its give-up limit, or past the limit of the silence it waits in, is
// answered "request timeout". The first late request of a silence is logged
// as the server not answering; any answer ends it.
void FtpClient::scanTimeouts() {
  auto now = Clock::now();
  std::vector<uint64_t> late;
  std::vector<std::shared_ptr<Call>> expired;
  bool silenceBegins = false;
  {
    std::lock_guard lock(mu_);
    // Only a request that has just gone late begins a silence: requests that
    // were late before the last answer do not begin another.
    Clock::time_point firstLate = Clock::time_point::max();
    for (auto& [id, call] : requestMap_) {
      if (!call->late && call->deadline < now) {
        call->late = true;
        late.push_back(id);
        firstLate = std::min(firstLate, call->sent);
      }
    }
    if (!silent_ && !late.empty()) {
      silent_ = silenceBegins = true;
      silentSince_ = firstLate;
    }
    const bool over = silenceOver(now);
    for (auto it = requestMap_.begin(); it != requestMap_.end();) {
      Call& call = *it->second;
      if (call.giveUp < now || (over && !call.probe)) {
        expired.push_back(std::move(it->second));
        it = requestMap_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (uint64_t id : late) VLOG("request[{}] timeout", id);
  if (silenceBegins) VLOG("server not answering");
  for (auto& call : expired) call->Answer(Failure(Error{kRequestTimeout}));
}

void FtpClient::destroy() {
  std::unordered_map<uint64_t, std::shared_ptr<Call>> waiting;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    waiting.swap(requestMap_);
    received_.reset();
  }
  recvRoom_.notify_all();
  for (auto& [id, call] : waiting) call->Answer(Failure(Error{kRequestDiscard}));
  conn_->Close();
}

FtpClient::LoopResult FtpClient::HandleRequests(SignalQueue& sigchan) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || loopStarted_) return {true, Error{kRequestDiscard}};  // one loop per client
    loopStarted_ = true;
  }
  std::thread receiver([this] { recv(); });
  LoopResult result = loop(sigchan);
  destroy();
  receiver.join();
  reapPings(true);
  return result;
}

FtpClient::LoopResult FtpClient::loop(SignalQueue& sigchan) {
  auto start = Clock::now();
  auto nextPing = start + timing_.pingInterval;
  auto nextScan = start + timing_.scanInterval;
  auto nextProbe = start + kProbeInterval;
  // A tick missed while busy fires once; further missed ticks are dropped.
  auto advance = [](Clock::time_point& next, Clock::duration period, Clock::time_point now) {
    while (next <= now) next += period;
  };

  for (;;) {
    auto now = Clock::now();
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min({nextPing, nextScan, nextProbe}) - now);
    pollfd fds[2] = {{sigchan.WaitFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      ssize_t ignored = ::read(wakeFd_, &n, sizeof n);
      (void)ignored;
    }

    if (sigchan.TryTake()) return {false, std::nullopt};

    now = Clock::now();
    if (now >= nextPing) {
      startPing();
      advance(nextPing, timing_.pingInterval, now);
    } else if (now >= nextProbe) {
      // Past a silence's limit only pings are sent: one at a time, a second
      // apart, so that the first answer ends the silence.
      bool probing;
      {
        std::lock_guard lock(mu_);
        probing = silenceOver(now);
      }
      reapPings(false);
      if (probing && pingTasks_.empty()) startPing();
      nextProbe = now + kProbeInterval;
    }

    std::optional<Received> item;
    std::optional<Error> failed;
    {
      std::lock_guard lock(mu_);
      item.swap(received_);
      failed = failure_;
    }
    if (item) recvRoom_.notify_all();

    // A request that could not be encoded or written ends the connection;
    // its caller has its error already, the others are discarded.
    if (failed) {
      VLOG("{}", failed->msg);
      return {true, *failed};
    }

    if (now >= nextScan) {
      scanTimeouts();
      advance(nextScan, timing_.scanInterval, now);
    }

    if (item) {
      if (item->closed) return {true, std::nullopt};
      if (item->err) return {true, item->err};
    }
  }
}

}  // namespace tovelcli
