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
                 std::shared_ptr<SqliteShared> shared)
    : stream_(std::move(stream)), dispatcher_(dispatcher), pool_(pool), shared_(std::move(shared)) {}

Store* Session::OwnStore() {
  if (!ownStore_ && !ownStoreFailed_ && shared_) {
    auto s = OpenSqliteStore(shared_);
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
  RequestReader reader(*stream_, kMaxRequestFrame);
  for (;;) {
    auto frame = reader.Next();
    if (!frame || !*frame) return;  // error, over-long frame, or clean end
    auto packet = Dispatcher::Decode(**frame);
    if (!packet) return;
    // Until the connection is signed in, and for every account request,
    // the answer comes before the next request is read.
    if (!SignedIn() || Dispatcher::IsAccountRequest(packet->funchash())) {
      std::promise<std::string> done;
      auto answer = done.get_future();
      pool_.Submit([&](Store& store) { done.set_value(dispatcher_.Serve(store, account_, *packet)); });
      Enqueue(answer.get());
      continue;
    }
    // A quick read, and any request while nothing else of this connection
    // is being served, is answered at once from this thread: no hand-over to
    // a worker and to the writer, which is what a lone request waits for.
    // Requests that arrive while others are served go to the pool, so that
    // one slow request does not hold up the ones behind it.
    if (Dispatcher::IsQuickRead(packet->funchash()) || Idle()) {
      if (Store* own = OwnStore()) {
        if (!WriteFrames(dispatcher_.Serve(*own, account_, *packet))) return;
        continue;
      }
    }
    size_t bytes = (*frame)->size();
    {
      std::unique_lock lock(mu_);
      flightCv_.wait(lock, [&] { return HasRoom(bytes); });
      if (writerDone_) return;
      ++inFlight_;
      inFlightBytes_ += bytes;
    }
    frame->reset();
    pool_.Submit([self = shared_from_this(), p = std::move(*packet), bytes](Store& store) {
      self->Enqueue(self->dispatcher_.Serve(store, self->account_, p));
      {
        std::lock_guard lock(self->mu_);
        --self->inFlight_;
        self->inFlightBytes_ -= bytes;
      }
      self->flightCv_.notify_all();
    });
  }
}

void Session::Run() {
  if (!stream_->Handshake()) return;
  std::thread writer([this] { WriteLoop(); });
  ReadLoop();
  {
    // Requests already taken are answered (and committed) before the end.
    std::unique_lock lock(mu_);
    flightCv_.wait(lock, [&] { return inFlight_ == 0; });
    writerDone_ = true;
  }
  outCv_.notify_all();
  writer.join();
  stream_->Close();
}

}  // namespace vornsrv
