// The TLS listener: accepts connections, runs a Session per connection on its
// own thread, closes connections that do not sign in in time and signed-in
// ones that fell silent, and stops cleanly.
//
// Limits: connections in all; connections not signed in yet, in all and per
// client address (so that slow or idle ones cannot take the room of signed-in
// ones); signed-in connections per account. Behind a load balancer, the
// client's address is the one the balancer's PROXY protocol header names.
//
// Locks: mu_ guards the connection list and each Conn's address and account.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tovellib/tls.h"
#include "vornsrv/address_ranges.h"
#include "vornsrv/backend.h"
#include "vornsrv/dispatch.h"
#include "vornsrv/session.h"
#include "vornsrv/worker_pool.h"

namespace vornsrv {

struct ServerOptions {
  std::string dataDir;
  std::string listen = "127.0.0.1:9443";  // port 0 picks a free port (see Port())
  WallClock clock = tovel::WallClockNow;
  // A connection that has not finished its TLS handshake and signed in (after
  // its PROXY header, from a balancer) this long after it was accepted is closed.
  std::chrono::milliseconds signinTimeout{10'000};
  // A signed-in connection that sent nothing (not even a ping, which clients
  // send every 25 s) for this long is closed.
  std::chrono::milliseconds idleTimeout{75'000};
  // An answer that the client does not take in this long closes its connection.
  std::chrono::milliseconds writeTimeout{30'000};
  size_t maxConnections = 512;
  // Connections not signed in yet: in all, and from one client address.
  size_t maxSigningIn = 128;
  size_t maxSigningInPerAddress = 16;
  // Signed-in connections of one account; a sign-in past it is not answered
  // and its connection is closed at the sign-in deadline.
  size_t maxPerAccount = 64;
  // Peers (load balancers) whose connections start with a PROXY protocol
  // header (v1 or v2) naming the client; no header is looked for from others.
  AddressRanges trustedProxies;
  size_t workers = 8;
  // Lone requests and quick reads are answered on the connection's own
  // thread; off, the worker pool serves everything (tests drive it so).
  bool serveInline = true;
  // Where the data is kept, with dataDir (OpenBackend).
  StoreSettings store;
  // A backend to serve instead of the one store names.
  std::shared_ptr<Backend> backend;
  // Opens the Store of each worker and connection: backend.Open() when not set.
  std::function<tovel::Result<std::unique_ptr<Store>>(Backend&)> openStore;
};

class Server {
 public:
  static tovel::Result<std::unique_ptr<Server>> Start(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  // The backend the server keeps its data in.
  Backend& StoreBackend() const { return *backend_; }
  // Stops accepting, closes every connection after its taken requests are
  // answered, and joins all threads. Idempotent.
  void Stop();

 private:
  struct Conn {
    std::shared_ptr<Session> session;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    // The client's IP address; empty while a balancer's header is awaited.
    std::string address;
    uint64_t account = 0;  // once its sign-in is admitted
  };

  explicit Server(ServerOptions opts);
  void AcceptLoop();
  void WatchLoop();
  void Accept(int fd, const sockaddr_storage& peer);
  // On the connection's thread: serves it, after the PROXY header when it
  // comes from a balancer.
  void Serve(Conn& conn, int fd, const std::string& peer, bool fromProxy);
  // Takes the header of a balancer's connection; false when it is dropped.
  bool TakeProxyHeader(Conn& conn, int fd, const std::string& peer);
  // Whether conn may sign in as account (its account's limit); records it.
  bool AdmitAccount(Conn& conn, uint64_t account);
  // Connections not signed in yet: in all, and from address. Under mu_.
  size_t SigningIn() const;
  size_t SigningInFrom(const std::string& address) const;
  StoreOpener Opener() const;

  ServerOptions opts_;
  tovel::SslCtxPtr ctx_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<WorkerPool> pool_;
  std::shared_ptr<Backend> backend_;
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
