// TLS connections over TCP with OpenSSL, for the client (dial and verify) and
// the server (accept with a certificate). One thread may read while another
// writes: SSL calls are serialised by a mutex on a non-blocking socket.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tovellib/error.h"
#include "tovellib/stream.h"

namespace tovel {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

class TlsStream final : public ByteStream {
 public:
  TlsStream(SSL* ssl, int fd);  // takes ownership of both
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  // With a write time-out set, a write that cannot finish in time closes the
  // stream and fails with "write: deadline exceeded" (a peer that stopped
  // reading never holds a writer forever).
  Result<void> Write(std::span<const uint8_t> buf) override;
  void Close() override;
  void SetWriteTimeout(std::chrono::milliseconds limit);  // 0: none (the default)

  // Runs the handshake (client or server side as set on the SSL object).
  Result<void> Handshake();
  SSL* Native() { return ssl_; }

 private:
  static constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();
  // Waits until the socket is ready for what OpenSSL asked for; false once
  // closed or past the deadline.
  bool WaitFor(int sslError, std::chrono::steady_clock::time_point deadline);

  SSL* ssl_;
  int fd_;
  std::mutex sslMutex_;
  std::atomic<bool> closed_{false};
  std::atomic<long long> writeTimeoutMs_{0};
};

// TCP keepalive (idle 15 s, then 3 probes 5 s apart) and a 30 s user
// time-out, so that a peer that vanished is noticed on an idle connection as
// well as on one with unacknowledged data. Applied to every dialled and
// accepted connection.
void EnableKeepalive(int fd);

// Splits "host:port" (a bracketed IPv6 host allowed). Errors name the address.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// Opens a TCP connection to addr ("host:port") and runs the client handshake,
// verifying the certificate against the default trusted roots (SSL_CERT_FILE
// and SSL_CERT_DIR apply) and against serverName (the host of addr when empty).
Result<std::unique_ptr<TlsStream>> TlsDial(std::string_view addr, std::string_view serverName);

// A server-side context with a certificate chain and key in PEM files.
Result<SslCtxPtr> TlsServerContext(const std::string& certPem, const std::string& keyPem);
// Wraps an accepted socket and runs the server handshake.
Result<std::unique_ptr<TlsStream>> TlsAccept(SSL_CTX* ctx, int fd);

// The text of the newest OpenSSL error, cleared from the queue.
std::string OpenSslError(std::string_view what);

}  // namespace tovel
