// One client connection: a reader (the session's own thread) that cuts
// frames and hands requests to the worker pool, and a writer thread that
// sends the answers, in whatever order they finish.
//
// Order: a connection's data-changing requests (Dispatcher::IsDataChanging)
// take effect one at a time in the order they arrived: they wait in the
// session's own queue, and at most one job of the session drains it in the
// pool. Reads go to the pool at once and may run beside them.
//
// Locks: mu_ guards the queues and counters; writeMu_ serialises frame
// writes. writeMu_ is never taken while mu_ is held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tovellib/proto/packet.pb.h"
#include "tovellib/tls.h"
#include "vornsrv/dispatch.h"
#include "vornsrv/push_chains.h"
#include "vornsrv/worker_pool.h"

namespace vornsrv {

// Frame limits, the 4-byte length included; a larger frame closes the connection.
constexpr size_t kMaxRequestFrame = 8 * 1024 * 1024 + 4;
// Before sign-in only Ping, Signup and Signin are served, all of them small.
constexpr size_t kMaxFrameBeforeSignin = 64 * 1024 + 4;

// Opens a Store (a database connection) for one thread.
using StoreOpener = std::function<tovel::Result<std::unique_ptr<Store>>()>;
// Asked once a sign-in succeeded: whether the connection may stay signed in as
// the account. When not, the sign-in is undone and left unanswered.
using SigninAdmission = std::function<bool(uint64_t account)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // With serveInline, quick reads and lone requests are served on the
  // session's thread with a store of its own, opened on first use.
  Session(std::unique_ptr<tovel::TlsStream> stream, const Dispatcher& dispatcher, WorkerPool& pool,
          StoreOpener openStore, bool serveInline = true, SigninAdmission admit = {});
  ~Session();

  // Runs the handshake and serves until the connection ends. Call once.
  void Run();
  // Ends the connection from another thread; Run then returns soon.
  void Close();
  bool SignedIn() const { return account_.load() != 0; }
  std::chrono::steady_clock::time_point Started() const { return started_; }
  // How long ago the last frame arrived (or the connection started).
  std::chrono::steady_clock::duration Silence() const;
  // Whether none of the connection's requests is waiting or being served
  // (while some are, the reader may be held back and not see the pings).
  bool Quiet() { return Idle(); }

 private:
  void Enqueue(std::string frame);
  bool HasRoom(size_t bytes) const;
  bool Idle();  // nothing of this connection is queued or being served by the pool
  bool WriteFrames(const std::string& frames);
  Store* OwnStore();
  void WriteLoop();
  void ReadLoop();
  // Takes a request into the pool (reads) or the ordered queue (changes);
  // false when the connection is ending.
  bool Hand(proto::Packet packet, size_t bytes);
  void Finished(size_t bytes);  // one request taken by Hand was answered
  void DrainChanges(Store& store);

  std::unique_ptr<tovel::TlsStream> stream_;
  const Dispatcher& dispatcher_;
  WorkerPool& pool_;
  StoreOpener openStore_;
  const bool serveInline_;
  const SigninAdmission admit_;
  std::unique_ptr<Store> ownStore_;  // used by the session's thread only
  bool ownStoreFailed_ = false;
  std::mutex writeMu_;  // one frame write at a time: the writer thread or the session's thread
  std::atomic<uint64_t> account_{0};
  PushChains pushes_;  // what the connection's Writes came to
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::rep> lastHeard_{started_.time_since_epoch().count()};

  std::mutex mu_;
  std::condition_variable outCv_;     // writer waits for frames
  std::condition_variable flightCv_;  // reader waits for room, and for the last answers at the end
  std::deque<std::string> out_;
  bool writerDone_ = false;
  size_t inFlight_ = 0;       // requests taken and not yet answered
  size_t inFlightBytes_ = 0;  // their size
  size_t outBytes_ = 0;       // answers waiting for the writer
  struct Change {
    proto::Packet packet;
    size_t bytes;
  };
  std::deque<Change> changes_;  // data-changing requests not yet served, in arrival order
  bool draining_ = false;       // a job of this session serves changes_ in the pool
  bool readerEnded_ = false;    // the connection is gone: queued changes are dropped, not served
};

}  // namespace vornsrv
