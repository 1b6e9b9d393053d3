#include "vornsrv/session.h"

#include <future>

#include "vornsrv/request_reader.h"

namespace vornsrv {
namespace {

// Bounds on what one connection holds at once: requests queued or being
// served, and answers the client has not read yet.
constexpr size_t kMaxInFlight = 64;
constexpr size_t kMaxHeldBytes = 64 * 1024 * 1024;

}  // namespace

Session::Session(std::unique_ptr<tovel::TlsStream> stream, const Dispatcher& dispatcher, WorkerPool& pool,
                 StoreOpener openStore, bool serveInline, SigninAdmission admit)
    : stream_(std::move(stream)),
      dispatcher_(dispatcher),
      pool_(pool),
      openStore_(std::move(openStore)),
      serveInline_(serveInline),
      admit_(std::move(admit)) {}

std::chrono::steady_clock::duration Session::Silence() const {
  return std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(lastHeard_.load());
}

Store* Session::OwnStore() {
  if (!serveInline_) return nullptr;
  if (!ownStore_ && !ownStoreFailed_ && openStore_) {
    auto s = openStore_();
    if (s) ownStore_ = std::move(*s);
    else ownStoreFailed_ = true;  // the pool serves everything then
  }
  return ownStore_.get();
}

bool Session::WriteFrames(const std::string& frames) {
  std::lock_guard lock(writeMu_);
  return bool(stream_->Write({reinterpret_cast<const uint8_t*>(frames.data()), frames.size()}));
}

Session::~Session() = default;

void Session::Close() { stream_->Close(); }

bool Session::Idle() {
  std::lock_guard lock(mu_);
  return inFlight_ == 0;
}

bool Session::HasRoom(size_t bytes) const {
  return writerDone_ || (inFlight_ < kMaxInFlight && inFlightBytes_ + outBytes_ + bytes <= kMaxHeldBytes);
}

void Session::Enqueue(std::string frame) {
  if (frame.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (writerDone_) return;
    outBytes_ += frame.size();
    out_.push_back(std::move(frame));
  }
  outCv_.notify_one();
}

void Session::WriteLoop() {
  std::string batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      outCv_.wait(lock, [&] { return writerDone_ || !out_.empty(); });
      if (out_.empty()) return;
      // Answers that finished together go out in one write.
      batch = std::move(out_.front());
      out_.pop_front();
      while (!out_.empty() && batch.size() < 256 * 1024) {
        batch += out_.front();
        out_.pop_front();
      }
    }
    bool ok = WriteFrames(batch);
    {
      std::lock_guard lock(mu_);
      outBytes_ -= std::min(outBytes_, batch.size());
      if (!ok) {
        writerDone_ = true;
        out_.clear();
        outBytes_ = 0;
      }
    }
    flightCv_.notify_all();
    if (!ok) {
      stream_->Close();  // the reader sees the end and stops
      return;
    }
  }
}

void Session::ReadLoop() {
  RequestReader reader(*stream_, kMaxFrameBeforeSignin);
  for (;;) {
    auto frame = reader.Next();
    if (!frame || !*frame) return;  // error, over-long frame, or clean end
    lastHeard_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    auto packet = Dispatcher::Decode(**frame);
    if (!packet) return;
    // Until the connection is signed in, and for every account request,
    // the answer comes before the next request is read.
    if (!SignedIn() || Dispatcher::IsAccountRequest(packet->funchash())) {
      bool wasSignedIn = SignedIn();
      std::promise<std::string> done;
      auto answer = done.get_future();
      pool_.Submit([&](Store& store) { done.set_value(dispatcher_.Serve(store, account_, *packet, &pushes_)); });
      std::string frame = answer.get();
      // A sign-in the server does not admit (its account has connections
      // enough) is undone and not answered: the client waits, and the
      // connection ends at the sign-in deadline. A refusal would end a
      // mounted client; an ended connection is dialled again at once.
      if (!wasSignedIn && SignedIn() && admit_ && !admit_(account_.load())) {
        account_.store(0);
        continue;
      }
      Enqueue(std::move(frame));
      if (SignedIn()) reader.SetMaxFrame(kMaxRequestFrame);
      continue;
    }
    // A quick read, and any request while nothing else of this connection
    // is being served, is answered at once from this thread: no hand-over to
    // a worker and to the writer, which is what a lone request waits for.
    // Requests that arrive while others are served go to the pool, so that
    // one slow request does not hold up the ones behind it.
    if (Dispatcher::IsQuickRead(packet->funchash()) || Idle()) {
      if (Store* own = OwnStore()) {
        if (!WriteFrames(dispatcher_.Serve(*own, account_, *packet, &pushes_))) return;
        continue;
      }
    }
    size_t bytes = (*frame)->size();
    frame->reset();
    if (!Hand(std::move(*packet), bytes)) return;
  }
}

bool Session::Hand(proto::Packet packet, size_t bytes) {
  bool change = Dispatcher::IsDataChanging(packet.funchash());
  bool startDrain = false;
  {
    std::unique_lock lock(mu_);
    flightCv_.wait(lock, [&] { return HasRoom(bytes); });
    if (writerDone_) return false;
    ++inFlight_;
    inFlightBytes_ += bytes;
    if (change) {
      changes_.push_back({std::move(packet), bytes});
      startDrain = !std::exchange(draining_, true);
    }
  }
  if (change) {
    if (startDrain) pool_.Submit([self = shared_from_this()](Store& store) { self->DrainChanges(store); });
    return true;
  }
  pool_.Submit([self = shared_from_this(), p = std::move(packet), bytes](Store& store) {
    self->Enqueue(self->dispatcher_.Serve(store, self->account_, p, &self->pushes_));
    self->Finished(bytes);
  });
  return true;
}

void Session::Finished(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    --inFlight_;
    inFlightBytes_ -= bytes;
  }
  flightCv_.notify_all();
}

// Serves the oldest queued change, then hands the rest back to the pool as a
// new job, so that a busy connection does not keep a worker from others.
//
// Once the connection is gone, changes not yet started are dropped: nobody
// receives their answers, the client sends them again on its next
// connection, and serving them late could put an older version of a block
// over the one that connection has stored since.
void Session::DrainChanges(Store& store) {
  Change next;
  bool gone;
  {
    std::lock_guard lock(mu_);
    next = std::move(changes_.front());
    changes_.pop_front();
    gone = readerEnded_ || writerDone_;
  }
  if (!gone) Enqueue(dispatcher_.Serve(store, account_, next.packet, &pushes_));
  bool more;
  {
    std::lock_guard lock(mu_);
    more = !changes_.empty();
    if (!more) draining_ = false;
  }
  Finished(next.bytes);
  if (more) pool_.Submit([self = shared_from_this()](Store& s) { self->DrainChanges(s); });
}

void Session::Run() {
  if (!stream_->Handshake()) return;
  std::thread writer([this] { WriteLoop(); });
  ReadLoop();
  {
    // Requests already being served are answered (and committed) before the
    // end; queued changes are dropped (DrainChanges).
    std::unique_lock lock(mu_);
    readerEnded_ = true;
    flightCv_.wait(lock, [&] { return inFlight_ == 0; });
    writerDone_ = true;
  }
  outCv_.notify_all();
  writer.join();
  stream_->Close();
}

}  // namespace vornsrv
