// The request multiplexer: Exec hands requests to the loop, the loop writes
// them with increasing identifiers and answers each caller exactly once.
#include "tovelcli/ftpclient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "tovelcli/packet_view.h"
#include "tovelcli/request.h"
#include "tovellib/codec.h"
#include "tovellib/log.h"

namespace tovelcli {

using Clock = std::chrono::steady_clock;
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

FtpClient::FtpClient(std::unique_ptr<tovel::ByteStream> conn, std::unique_ptr<Cache> cache, Timing timing)
    : conn_(std::move(conn)), cache_(std::move(cache)), timing_(timing),
      wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd_ < 0) VFATAL("eventfd: {}", std::strerror(errno));
}

std::unique_ptr<FtpClient> FtpClient::Init(std::unique_ptr<tovel::ByteStream> conn, const std::string& cachePath) {
  return InitWithTiming(std::move(conn), cachePath, Timing{});
}

std::unique_ptr<FtpClient> FtpClient::InitWithTiming(std::unique_ptr<tovel::ByteStream> conn,
                                                     const std::string& cachePath, Timing timing) {
  auto cache = Cache::Init(cachePath);
  return std::unique_ptr<FtpClient>(new FtpClient(std::move(conn), std::move(cache), timing));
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

void FtpClient::SetupKey(const tovel::crypt::Key* key) { key_.store(key, std::memory_order_release); }

void FtpClient::wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

Result<void> FtpClient::Exec(google::protobuf::Message& req, google::protobuf::Message& res) {
  if (auto enc = EncryptReq(req, key()); !enc) return enc;
  auto call = std::make_shared<Call>();
  // The encoder's work is done here, on the caller's thread; the loop acts on
  // its outcome exactly as if it had serialised the request itself.
  if (auto utf8 = CheckUtf8(req); !utf8) {
    call->encodeErr = utf8.error();
  } else if (!req.SerializeToString(&call->body)) {
    call->encodeErr = Error{"proto: cannot serialise " + req.GetTypeName()};
  }
  call->funcHash = tovel::GetFuncHashVal(req);
  {
    std::lock_guard lock(mu_);
    if (ended_) return tovel::Fail(kRequestDiscard);
    queue_.push_back(call);
  }
  wake();
  Reply reply = call->Wait();
  if (reply.err) return std::unexpected(*reply.err);
  res.Clear();
  if (!res.ParseFromArray(reply.frame.data() + reply.offset, static_cast<int>(reply.size))) return tovel::Fail("proto: cannot parse invalid wire-format data");
  return DecryptRes(res, key());
}

Result<void> FtpClient::send(const std::shared_ptr<Call>& call) {
  if (call->encodeErr) return std::unexpected(*call->encodeErr);  // no identifier used
  proto::Packet pack;
  pack.set_id(nextId());
  pack.set_funchash(call->funcHash);
  pack.set_data(std::move(call->body));
  if (auto w = tovel::SendPack(*conn_, pack); !w) return w;
  call->deadline = Clock::now() + timing_.requestTimeout;
  requestMap_.emplace(pack.id(), call);
  return {};
}

void FtpClient::recv() {
  tovel::FrameReader reader(*conn_);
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
      item.payload = std::move(**next);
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
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  req.mutable_time()->set_seconds(secs.count());
  req.mutable_time()->set_nanos(static_cast<int32_t>(std::chrono::nanoseconds(since - secs).count()));
  proto::Pong res;
  if (auto r = Exec(req, res); !r) {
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

void FtpClient::scanTimeouts() {
  auto now = Clock::now();
  for (auto it = requestMap_.begin(); it != requestMap_.end();) {
    if (it->second->deadline < now) {
      it->second->Answer(Failure(Error{kRequestTimeout}));
      VLOG("request[{}] timeout", it->first);
      it = requestMap_.erase(it);
    } else {
      ++it;
    }
  }
}

void FtpClient::destroy() {
  std::deque<std::shared_ptr<Call>> neverSent;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    neverSent.swap(queue_);
    received_.reset();
  }
  recvRoom_.notify_all();
  for (auto& call : neverSent) call->Answer(Failure(Error{kRequestDiscard}));
  for (auto& [id, call] : requestMap_) call->Answer(Failure(Error{kRequestDiscard}));
  requestMap_.clear();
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
  // A tick missed while busy fires once; further missed ticks are dropped.
  auto advance = [](Clock::time_point& next, Clock::duration period, Clock::time_point now) {
    while (next <= now) next += period;
  };

  for (;;) {
    auto now = Clock::now();
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(nextPing, nextScan) - now);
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
    }

    std::deque<std::shared_ptr<Call>> requests;
    std::optional<Received> item;
    {
      std::lock_guard lock(mu_);
      requests.swap(queue_);
      item.swap(received_);
    }
    if (item) recvRoom_.notify_all();

    while (!requests.empty()) {
      auto call = std::move(requests.front());
      requests.pop_front();
      if (auto sent = send(call); !sent) {
        VLOG("{}", sent.error().msg);
        call->Answer(Failure(sent.error()));
        for (auto& rest : requests) rest->Answer(Failure(Error{kRequestDiscard}));
        return {true, sent.error()};
      }
    }

    if (now >= nextScan) {
      scanTimeouts();
      advance(nextScan, timing_.scanInterval, now);
    }

    if (item) {
      if (item->closed) return {true, std::nullopt};
      if (item->err) return {true, item->err};
      auto pack = DecodePacket(item->payload);
      if (!pack) {
        Error err{"proto: cannot parse invalid wire-format data"};
        VLOG("{}", err.msg);
        return {true, err};
      }
      auto it = requestMap_.find(pack->id);
      if (it == requestMap_.end()) {
        VLOG("request[{}] not found", pack->id);
      } else {
        it->second->Answer(Reply{std::move(item->payload), pack->dataOffset, pack->dataSize, std::nullopt});
        requestMap_.erase(it);
      }
    }
  }
}

}  // namespace tovelcli
