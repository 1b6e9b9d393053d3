/*
 * Runs TLS over non-blocking TCP sockets and gives callers blocking calls by polling whenever
 * OpenSSL needs the socket. TlsDial and TlsAccept prepare a connected socket, pass it to Wrap and
 * complete the handshake before they return the stream, which owns both session and descriptor. A
 * mutex covers each handshake, read and write step but is released while polling, so a reader
 * waiting for data does not hold up a writer. Close works through a flag and a socket shutdown,
 * without taking that mutex.
 */
#include "tovellib/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tovel {

// Reports the oldest entry of this thread's OpenSSL error queue and drops the rest, so that
// leftovers do not show up in a later message. With an empty queue the result is just the given
// text.
std::string OpenSslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

TlsStream::TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

TlsStream::~TlsStream() {
  // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not close it
  // and it is closed separately.
  SSL_free(ssl_);
  ::close(fd_);
}

// Only the first call shuts the socket down. The descriptor stays open until the destructor, so a
// thread still polling it cannot end up on a number that the system has given to another file.
void TlsStream::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);  // wakes a reader blocked in poll
}

// Waits in the direction OpenSSL asked for, which need not be the caller's: a TLS write may first
// have to read. False means that the stream was closed, the deadline passed or poll failed.
bool TlsStream::WaitFor(int sslError, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd_, short(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    if (closed_) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Waiting in slices of a second lets the loop look at closed_ and the deadline again. With a
    // silent socket, a limit of 1500 ms therefore ends after the second slice, at about 2000 ms.
    int r = ::poll(&p, 1, 1000);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void TlsStream::SetWriteTimeout(std::chrono::milliseconds limit) { writeTimeoutMs_.store(limit.count()); }

Result<void> TlsStream::Handshake() {
  for (;;) {
    int r, err;
    {
      std::lock_guard lock(sslMutex_);
      // SSL_get_error also looks at this thread's error queue, so an old entry could make a plain
      // "want read" look like a failure. It must follow the SSL call on the same thread with no
      // other OpenSSL call between.
      ERR_clear_error();
      r = SSL_do_handshake(ssl_);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (r == 1) return {};
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (WaitFor(err, kNoDeadline)) continue;
      return Fail("tls: handshake: connection closed");
    }
    // A refused certificate shows up only as a general handshake failure, so the verify result is
    // asked first for the specific reason.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) return Fail(std::string("tls: certificate: ") + X509_verify_cert_error_string(verify));
    return Fail(OpenSslError("tls: handshake"));
  }
}

Result<size_t> TlsStream::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) return Fail("use of closed network connection");
    size_t n = 0;
    int err;
    {
      std::lock_guard lock(sslMutex_);
      ERR_clear_error();
      int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    switch (err) {
      case SSL_ERROR_NONE:
        return n;
      // The peer announced the end of the stream, which is the clean close that ByteStream::Read
      // reports as 0. A connection that just breaks off takes one of the error branches, so
      // callers can tell a cut stream from a finished one.
      case SSL_ERROR_ZERO_RETURN:
        return size_t{0};
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (!WaitFor(err, kNoDeadline)) return Fail("use of closed network connection");
        continue;
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0 && errno == 0) return Fail("unexpected eof");
        return Fail(errno ? std::string("read: ") + std::strerror(errno) : OpenSslError("read"));
      default:
        return Fail(OpenSslError("tls: read"));
    }
  }
}

Result<void> TlsStream::Write(std::span<const uint8_t> buf) {
  // The limit is read once and the deadline covers the whole buffer, so partial progress does not
  // extend it and a later SetWriteTimeout affects only later writes. Zero or less means no limit.
  const long long limitMs = writeTimeoutMs_.load();
  const auto deadline =
      limitMs > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs) : kNoDeadline;
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_) return Fail("use of closed network connection");
    size_t n = 0;
    int err;
    {
      std::lock_guard lock(sslMutex_);
      ERR_clear_error();
      // Partial writes are enabled, so one call may take a single record: 40000 bytes can go as
      // 16384, 16384 and 7232. After a "want" result OpenSSL expects the same data again, which
      // holds because done moves only on success. The mutex is free between attempts, so the rule
      // of one writing thread at a time must be kept by the callers.
      int r = SSL_write_ex(ssl_, buf.data() + done, buf.size() - done, &n);
      err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    }
    if (err == SSL_ERROR_NONE) {
      done += n;
      continue;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (WaitFor(err, deadline)) continue;
      // Checked first so that a Close from another thread is not reported as a timeout.
      if (closed_) return Fail("use of closed network connection");
      // Part of a record may be on the wire: the stream cannot be used again.
      Close();
      return Fail("write: deadline exceeded");
    }
    if (err == SSL_ERROR_SYSCALL && errno) return Fail(std::string("write: ") + std::strerror(errno));
    return Fail(OpenSslError("tls: write"));
  }
  return {};
}

namespace {

// getaddrinfo takes a numeric service with strtoul and keeps its low 16 bits,
// so "99999" would quietly become port 34463 and " 80" or "+80" would pass.
// A port that is not a service name must be plain digits up to 65535.
bool PortAcceptable(std::string_view port) {
  if (port.empty() || std::isalpha(static_cast<unsigned char>(port[0]))) return true;  // empty or a name
  // Five digits at most keep stoul from overflowing; 65536 passes here and is refused by the next
  // line.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return std::stoul(std::string(port)) <= 65535;
}

}  // namespace

// Brackets are required around a host that contains colons: "[::1]:443" gives "::1" and "443",
// while "::1:443" is refused because its first and last colons differ. An empty host or port is
// let through; DialTcp then refuses the empty port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  std::string a(addr);
  std::pair<std::string, std::string> hp;
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    if (close == std::string::npos || close + 1 >= a.size() || a[close + 1] != ':')
      return Fail("address " + a + ": missing port in address");
    hp = {a.substr(1, close - 1), a.substr(close + 2)};
  } else {
    auto colon = a.rfind(':');
    if (colon == std::string::npos) return Fail("address " + a + ": missing port in address");
    if (a.find(':') != colon) return Fail("address " + a + ": too many colons in address");
    hp = {a.substr(0, colon), a.substr(colon + 1)};
  }
  if (!PortAcceptable(hp.second)) return Fail("address " + a + ": invalid port");
  return hp;
}

// An idle connection to a vanished peer fails after about 15 + 3 * 5 = 30 seconds.
// TCP_USER_TIMEOUT sets the same 30 seconds for sent data that is never acknowledged.
void EnableKeepalive(int fd) {
  int one = 1;
  int idle = 15, interval = 5, count = 3;
  unsigned userTimeoutMs = 30000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

namespace {

struct AddrInfo {
  addrinfo* ai = nullptr;
  ~AddrInfo() {
    if (ai) freeaddrinfo(ai);
  }
};

Result<int> DialTcp(const std::string& host, const std::string& port) {
  if (port.empty()) return Fail("dial tcp " + host + ":: unknown port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfo res;
  // Without AI_PASSIVE a null host resolves to the loopback address, so ":443" dials the local
  // machine.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res.ai);
  if (rc != 0) return Fail("dial tcp " + host + ":" + port + ": " + gai_strerror(rc));
  std::string lastErr = "no address";
  // Addresses are tried in the resolver's order and the first that connects is used; if none does,
  // only the last error is reported. The socket is still blocking here, so connect returns a final
  // result.
  for (addrinfo* p = res.ai; p; p = p->ai_next) {
    int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      EnableKeepalive(fd);
      return fd;
    }
    lastErr = std::strerror(errno);
    ::close(fd);
  }
  return Fail("dial tcp " + host + ":" + port + ": connect: " + lastErr);
}

bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Takes over fd: it is closed here on failure and belongs to the stream on success, so callers
// must not close it afterwards.
Result<std::unique_ptr<TlsStream>> Wrap(SSL_CTX* ctx, int fd) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    ::close(fd);
    return Fail(OpenSslError("tls: new session"));
  }
  SSL_set_fd(ssl, fd);
  // The SSL calls run under the stream's mutex, so a blocking read would keep a writer out until
  // data arrived.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::make_unique<TlsStream>(ssl, fd);
}

}  // namespace

Result<std::unique_ptr<TlsStream>> TlsDial(std::string_view addr, std::string_view serverName) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::unexpected(hp.error());
  auto fd = DialTcp(hp->first, hp->second);
  if (!fd) return std::unexpected(fd.error());

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    ::close(*fd);
    return Fail(OpenSslError("tls: context"));
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);

  auto stream = Wrap(ctx.get(), *fd);  // the session holds its own reference to ctx
  if (!stream) return stream;
  SSL* ssl = (*stream)->Native();
  SSL_set_connect_state(ssl);
  std::string name = serverName.empty() ? hp->first : std::string(serverName);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // The expected name must be set before the handshake, which is where it is checked. An IP
  // address is matched against the certificate's IP entries and is not sent as a server name,
  // since that extension carries only DNS names.
  if (IsIpLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  if (auto hs = (*stream)->Handshake(); !hs) return std::unexpected(hs.error());
  return stream;
}

Result<SslCtxPtr> TlsServerContext(const std::string& certPem, const std::string& keyPem) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(OpenSslError("tls: context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  // Both arguments are paths of PEM files, not PEM text. The chain file must start with the
  // server's own certificate, followed by any intermediates.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certPem.c_str()) != 1)
    return Fail(OpenSslError("tls: certificate " + certPem));
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyPem.c_str(), SSL_FILETYPE_PEM) != 1)
    return Fail(OpenSslError("tls: key " + keyPem));
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return Fail(OpenSslError("tls: key does not match certificate"));
  return ctx;
}

// Takes over fd whatever the outcome: Wrap closes it when it fails, and after a failed handshake
// the stream's destructor does.
Result<std::unique_ptr<TlsStream>> TlsAccept(SSL_CTX* ctx, int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  EnableKeepalive(fd);
  auto stream = Wrap(ctx, fd);
  if (!stream) return stream;
  SSL_set_accept_state((*stream)->Native());
  if (auto hs = (*stream)->Handshake(); !hs) return std::unexpected(hs.error());
  return stream;
}

}  // namespace tovel
