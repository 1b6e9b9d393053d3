// One client connection: a reader (the session's own thread) that cuts
// frames and hands requests to the worker pool, and a writer thread that
// sends the answers, in whatever order they finish.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tovellib/tls.h"
#include "vornsrv/dispatch.h"
#include "vornsrv/sqlite_store.h"
#include "vornsrv/worker_pool.h"

namespace vornsrv {

constexpr size_t kMaxRequestFrame = 8 * 1024 * 1024 + 4;  // a larger frame closes the connection

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Quick reads are served on the session's thread with a database
  // connection of its own, opened on first use from shared.
  Session(std::unique_ptr<tovel::TlsStream> stream, const Dispatcher& dispatcher, WorkerPool& pool,
          std::shared_ptr<SqliteShared> shared);
  ~Session();

  // Runs the handshake and serves until the connection ends. Call once.
  void Run();
  // Ends the connection from another thread; Run then returns soon.
  void Close();
  bool SignedIn() const { return account_.load() != 0; }
  std::chrono::steady_clock::time_point Started() const { return started_; }

 private:
  void Enqueue(std::string frame);
  bool HasRoom(size_t bytes) const;
  bool Idle();  // nothing of this connection is queued or being served by the pool
  bool WriteFrames(const std::string& frames);
  Store* OwnStore();
  void WriteLoop();
  void ReadLoop();

  std::unique_ptr<tovel::TlsStream> stream_;
  const Dispatcher& dispatcher_;
  WorkerPool& pool_;
  std::shared_ptr<SqliteShared> shared_;
  std::unique_ptr<Store> ownStore_;  // used by the session's thread only
  bool ownStoreFailed_ = false;
  std::mutex writeMu_;  // one frame write at a time: the writer thread or the session's thread
  std::atomic<uint64_t> account_{0};
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  std::mutex mu_;
  std::condition_variable outCv_;     // writer waits for frames
  std::condition_variable flightCv_;  // reader waits for room, and for the last answers at the end
  std::deque<std::string> out_;
  bool writerDone_ = false;
  size_t inFlight_ = 0;       // requests taken and not yet answered
  size_t inFlightBytes_ = 0;  // their size
  size_t outBytes_ = 0;       // answers waiting for the writer
};

}  // namespace vornsrv
