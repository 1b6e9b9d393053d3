/*
 * Accepts TLS connections and runs each one's Session on a thread of its own, within limits on
 * connections, sign-ins and accounts. Start builds what the sessions need before it starts two
 * threads: AcceptLoop admits connections into conns_, and WatchLoop closes overdue ones and reaps
 * those that ended. mu_ guards conns_, stopping_ and the account and address of each Conn. Stop
 * ends those two threads first, then the connections, then the worker pool.
 */
#include "vornsrv/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tovellib/errno_error.h"
#include "tovellib/log.h"
#include "vornsrv/open_backend.h"
#include "vornsrv/proxy_header.h"

namespace vornsrv {
namespace {

tovel::Result<int> Listen(const std::string& addr, uint16_t& port) {
  auto hp = tovel::SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which with AI_PASSIVE means the wildcard address.
  int rc = getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) return tovel::Fail("listen " + addr + ": " + gai_strerror(rc));
  std::string err = "no address";
  int fd = -1;
  // The first address that can be bound and listened on wins; if none can, err holds the reason of
  // the last attempt.
  for (addrinfo* p = res; p && fd < 0; p = p->ai_next) {
    fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
    if (fd < 0) {
      err = std::strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, p->ai_addr, p->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      err = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return tovel::Fail("listen " + addr + ": " + err);
  // The port is read back from the socket, so that a requested port of 0 yields the one the kernel
  // chose.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// The IP address of a peer as text, without its port; an IPv4-mapped IPv6
// address as its IPv4 address, so that a client counts as itself on a
// dual-stack listener.
std::string AddressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const in6_addr* a = &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    // The IPv4 address is the last 4 of the 16 bytes, hence the offset of 12.
    if (IN6_IS_ADDR_V4MAPPED(a)) inet_ntop(AF_INET, a->s6_addr + 12, buf, sizeof buf);
    else inet_ntop(AF_INET6, a, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

Server::Server(ServerOptions opts) : opts_(std::move(opts)) {}

tovel::Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts) {
  // A peer that goes away must cost its connection, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Each early return below destroys s and so runs Stop on a half-built server; hence the checks
  // there for threads and descriptors that were not set up.
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  const std::string& dir = s->opts_.dataDir;
  auto ctx = tovel::TlsServerContext(dir + "/server.pem", dir + "/server.key");
  if (!ctx) return std::unexpected(ctx.error());
  s->ctx_ = std::move(*ctx);

  s->backend_ = s->opts_.backend;
  if (!s->backend_) {
    auto backend = OpenBackend(dir, s->opts_.store);
    if (!backend) return std::unexpected(backend.error());
    s->backend_ = std::move(*backend);
  }
  if (!s->opts_.openStore) s->opts_.openStore = [](Backend& b) { return b.Open(); };
  VLOG("vornsrv: data in {}", s->backend_->Describe());
  auto open = s->Opener();
  std::vector<std::unique_ptr<Store>> stores;
  // One store per worker, and at least one even when workers is 0. A single store that fails to
  // open fails the start.
  for (size_t i = 0; i < std::max<size_t>(1, s->opts_.workers); ++i) {
    auto st = open();
    if (!st) return std::unexpected(st.error());
    stores.push_back(std::move(*st));
  }
  s->pool_ = std::make_unique<WorkerPool>(std::move(stores));
  s->dispatcher_ = std::make_unique<Dispatcher>(DispatchOptions{dir, s->opts_.clock});

  auto fd = Listen(s->opts_.listen, s->port_);
  if (!fd) return std::unexpected(fd.error());
  s->listenFd_ = *fd;
  if (::pipe2(s->wakeFds_, O_CLOEXEC) != 0) return tovel::FailErrno("pipe");
  // The threads come last, since they use the members set above. They hold the raw pointer, which
  // stays valid when s moves to the caller; the destructor joins them through Stop.
  s->acceptThread_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  s->watchThread_ = std::thread([p = s.get()] { p->WatchLoop(); });
  return s;
}

StoreOpener Server::Opener() const {
  // The opener captures copies rather than this, so it does not reach back into the Server when
  // called.
  return [open = opts_.openStore, backend = backend_] { return open(*backend); };
}

Server::~Server() {
  // The threads must be joined before the descriptors are closed: a number closed while AcceptLoop
  // still polls it could be reused for another file.
  Stop();
  for (int fd : {listenFd_, wakeFds_[0], wakeFds_[1]})
    if (fd >= 0) ::close(fd);
}

void Server::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      VLOG("accept: poll: {}", std::strerror(errno));
      return;
    }
    // Tested before the listener, so that a stop wins over connections still waiting.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        VLOG("accept: {}", std::strerror(errno));
        ::usleep(100'000);  // out of descriptors: let connections end
      }
      continue;
    }
    Accept(fd, peer);
  }
}

// Connections that ended count no more, even before WatchLoop reaps them.
size_t Server::SigningIn() const {
  // An account of 0 marks a connection that has not signed in; AdmitAccount sets it. The caller
  // holds mu_, here and in SigningInFrom.
  return std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.account == 0 && !*c.done; });
}

size_t Server::SigningInFrom(const std::string& address) const {
  return std::count_if(conns_.begin(), conns_.end(),
                       [&](const Conn& c) { return c.account == 0 && !*c.done && c.address == address; });
}

void Server::Accept(int fd, const sockaddr_storage& peer) {
  std::string address = AddressText(peer);
  // A balancer's connections are counted per client once its header named
  // the client (TakeProxyHeader).
  bool fromProxy = opts_.trustedProxies.Contains(peer);
  // Held until conn.thread is assigned: WatchLoop could otherwise find a connection that ended at
  // once and join a thread that is not there yet.
  std::lock_guard lock(mu_);
  // The new connection is not in conns_ yet: with a limit of 2, the second is admitted at a count
  // of 1 and the third refused at 2.
  if (stopping_ || conns_.size() >= opts_.maxConnections || SigningIn() >= opts_.maxSigningIn ||
      (!fromProxy && SigningInFrom(address) >= opts_.maxSigningInPerAddress)) {
    ::close(fd);
    return;
  }
  SSL* ssl = SSL_new(ctx_.get());
  if (!ssl) {
    ::close(fd);
    return;
  }
  SSL_set_fd(ssl, fd);
  // This sets the role without running the handshake, so a slow client does not hold up the accept
  // thread or mu_.
  SSL_set_accept_state(ssl);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  tovel::EnableKeepalive(fd);
  auto stream = std::make_unique<tovel::TlsStream>(ssl, fd);
  stream->SetWriteTimeout(opts_.writeTimeout);
  // The list keeps its elements in place: the connection's thread holds on
  // to its Conn until WatchLoop or Stop joined it.
  Conn& conn = conns_.emplace_back();
  // Until its header is read, a proxied connection counts towards maxSigningIn but not towards its
  // balancer's address.
  conn.address = fromProxy ? "" : address;
  conn.session = std::make_shared<Session>(std::move(stream), *dispatcher_, *pool_, Opener(), opts_.serveInline,
                                           [this, &conn](uint64_t account) { return AdmitAccount(conn, account); });
  // Setting done is the thread's last step and needs no lock, so WatchLoop can join it while
  // holding mu_.
  conn.thread = std::thread([this, &conn, fd, address, fromProxy, done = conn.done] {
    Serve(conn, fd, address, fromProxy);
    done->store(true);
  });
}

void Server::Serve(Conn& conn, int fd, const std::string& peer, bool fromProxy) {
  // conn.session is set before this thread starts and never changes.
  if (fromProxy && !TakeProxyHeader(conn, fd, peer)) {
    conn.session->Close();
    return;
  }
  conn.session->Run();
}

bool Server::TakeProxyHeader(Conn& conn, int fd, const std::string& peer) {
  // The deadline runs from the session's start, so the header uses up sign-in time instead of
  // extending it.
  auto header = ReadProxyHeader(fd, conn.session->Started() + opts_.signinTimeout);
  if (!header) {
    VLOG("connection from {}: no valid PROXY header ({}); dropped", peer, header.error().msg);
    return false;
  }
  // A health check of the balancer (LOCAL) or a header that names no IP
  // address: the balancer's own address counts.
  std::string address = header->address.empty() ? peer : header->address;
  std::lock_guard lock(mu_);
  // conn still has its empty address and is not among those counted. Count and assignment share
  // one lock, so two connections cannot both take the last place.
  if (SigningInFrom(address) >= opts_.maxSigningInPerAddress) return false;
  conn.address = std::move(address);
  return true;
}

bool Server::AdmitAccount(Conn& conn, uint64_t account) {
  std::lock_guard lock(mu_);
  // On its first sign-in conn still has account 0 and is not counted: with maxPerAccount 2, one
  // other connection lets it in and two refuse it.
  size_t signedIn =
      std::count_if(conns_.begin(), conns_.end(), [&](const Conn& c) { return c.account == account && !*c.done; });
  if (signedIn >= opts_.maxPerAccount) {
    VLOG("connection from {}: account {} has {} connections already; sign-in not admitted", conn.address, account,
         signedIn);
    return false;
  }
  // From here on conn no longer takes up a place among those signing in.
  conn.account = account;
  return true;
}

void Server::WatchLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The wait releases mu_, which lets connections be admitted between passes. An early wake-up
    // merely makes a pass sooner.
    stopCv_.wait_for(lock, std::chrono::milliseconds(200));
    auto now = std::chrono::steady_clock::now();
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done->load()) {
        // The join must precede the erase: destroying a std::thread that is still joinable
        // terminates the process.
        it->thread.join();
        it = conns_.erase(it);
        continue;
      }
      Session& s = *it->session;
      // A signed-in session must be both silent for too long and Quiet; before sign-in its whole
      // age counts, whatever it sends. Close does not remove it: a later pass reaps it once its
      // thread is done.
      if (s.SignedIn() ? s.Silence() > opts_.idleTimeout && s.Quiet() : now - s.Started() > opts_.signinTimeout)
        it->session->Close();
      ++it;
    }
  }
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    // Later calls, such as the destructor's after an explicit Stop, return here.
    if (stopping_) return;
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (wakeFds_[1] >= 0) (void)!::write(wakeFds_[1], "x", 1);
  // With the accept thread gone no connection is added, and with the watch thread gone none is
  // reaped, so the list below is complete.
  if (acceptThread_.joinable()) acceptThread_.join();
  if (watchThread_.joinable()) watchThread_.join();
  std::list<Conn> conns;
  {
    std::lock_guard lock(mu_);
    // The joins below run without mu_, because a connection's thread may be waiting for it in
    // AdmitAccount or TakeProxyHeader and holding it would deadlock. Swapping a list leaves its
    // elements in place, so the threads' references to their Conn stay valid.
    conns.swap(conns_);
  }
  // All are closed before the first join, so that they wind down side by side.
  for (auto& c : conns) c.session->Close();
  for (auto& c : conns) c.thread.join();
  // The sessions were given a reference to the pool, so it goes after their threads have ended.
  pool_.reset();
}

}  // namespace vornsrv
