// The TLS listener: accepts connections (a bounded number), runs a Session
// per connection on its own thread, closes connections that do not sign in
// in time, and stops cleanly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tovellib/tls.h"
#include "vornsrv/dispatch.h"
#include "vornsrv/session.h"
#include "vornsrv/sqlite_store.h"
#include "vornsrv/worker_pool.h"

namespace vornsrv {

struct ServerOptions {
  std::string dataDir;
  std::string listen = "127.0.0.1:9443";  // port 0 picks a free port (see Port())
  WallClock clock = SystemTime;
  std::chrono::milliseconds signinTimeout{30'000};
  size_t maxConnections = 512;
  size_t workers = 8;
};

class Server {
 public:
  static tovel::Result<std::unique_ptr<Server>> Start(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  // Stops accepting, closes every connection after its taken requests are
  // answered, and joins all threads. Idempotent.
  void Stop();

 private:
  struct Conn {
    std::shared_ptr<Session> session;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  explicit Server(ServerOptions opts);
  void AcceptLoop();
  void WatchLoop();
  void Accept(int fd);

  ServerOptions opts_;
  tovel::SslCtxPtr ctx_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<WorkerPool> pool_;
  std::shared_ptr<SqliteShared> shared_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;

  std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::list<Conn> conns_;
  std::thread acceptThread_, watchThread_;
};

}  // namespace vornsrv
