// Test and benchmark support: a throwaway CA with a server certificate for
// "localhost", and a scripted TLS peer on loopback that plays the server side
// of the wire protocol. Header-only so tests, benchmarks and fuzzers share it.
#pragma once

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tovellib/codec.h"
#include "tovellib/proto/packet.pb.h"
#include "tovellib/tls.h"

namespace tovelcli::testing {

struct CertFiles {
  std::string dir, caPem, certPem, keyPem;
};

namespace detail {

inline void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  AddExt(cert, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_authority_key_identifier, "keyid");
    AddExt(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  Check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign");
  return cert;
}

inline void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace detail

// Makes a CA and a server certificate for localhost/127.0.0.1 in a fresh
// directory, and points OpenSSL's default trust store (SSL_CERT_FILE) at the CA.
inline CertFiles MakeTestCa() {
  char tmpl[] = "/tmp/tovelcli-ca-XXXXXX";
  detail::Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  CertFiles f{tmpl, std::string(tmpl) + "/ca.pem", std::string(tmpl) + "/cert.pem", std::string(tmpl) + "/key.pem"};
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* srvKey = EVP_EC_gen("P-256");
  detail::Check(caKey && srvKey, "key");
  X509* ca = detail::MakeCert(caKey, "tovelcli test CA", nullptr, caKey, 1);
  X509* srv = detail::MakeCert(srvKey, "localhost", ca, caKey, 2);
  detail::WritePem(f.caPem, ca, nullptr);
  detail::WritePem(f.certPem, srv, nullptr);
  detail::WritePem(f.keyPem, nullptr, srvKey);
  X509_free(ca);
  X509_free(srv);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(srvKey);
  setenv("SSL_CERT_FILE", f.caPem.c_str(), 1);
  // A peer that went away must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return f;
}

// The CA of this process, made once.
inline const CertFiles& TestCa() {
  static const CertFiles files = MakeTestCa();
  return files;
}

// One accepted connection, seen from the server side.
class PeerConn {
 public:
  explicit PeerConn(std::unique_ptr<tovel::TlsStream> s) : stream_(std::move(s)), reader_(*stream_, 8 << 20) {}

  // The next request packet; nullopt when the client closed or the stream failed.
  std::optional<proto::Packet> Recv() {
    auto frame = reader_.Next();
    if (!frame || !frame->has_value()) return std::nullopt;
    proto::Packet p;
    if (!p.ParseFromArray((*frame)->data(), static_cast<int>((*frame)->size()))) return std::nullopt;
    return p;
  }
  bool Reply(uint64_t id, const google::protobuf::Message& res) {
    proto::Packet p;
    p.set_id(id);
    p.set_data(res.SerializeAsString());
    return tovel::SendPack(*stream_, p).has_value();
  }
  bool SendRaw(std::string_view bytes) {
    return stream_->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}).has_value();
  }
  // A clean end of the stream (TLS close_notify, then the socket).
  void Close() {
    SSL_shutdown(stream_->Native());
    stream_->Close();
  }
  tovel::TlsStream& Stream() { return *stream_; }

 private:
  std::unique_ptr<tovel::TlsStream> stream_;
  tovel::FrameReader reader_;
};

// Listens on 127.0.0.1 and runs the script for every accepted connection,
// one after the other, on its own thread.
class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConn&)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    const CertFiles& ca = TestCa();
    auto ctx = tovel::TlsServerContext(ca.certPem, ca.keyPem);
    detail::Check(ctx.has_value(), "server context");
    ctx_ = std::move(*ctx);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    detail::Check(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    detail::Check(::listen(fd_, 16) == 0, "listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    {
      std::lock_guard lock(mu_);
      if (active_) active_->Close();  // ends a script still reading
    }
    thread_.join();
    ::close(fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      auto s = tovel::TlsAccept(ctx_.get(), c);
      if (!s) continue;
      ++accepted_;
      PeerConn conn(std::move(*s));
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        active_ = &conn.Stream();
      }
      script_(conn);
      std::lock_guard lock(mu_);
      active_ = nullptr;
    }
  }

  Script script_;
  tovel::SslCtxPtr ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  tovel::TlsStream* active_ = nullptr;
  std::thread thread_;
};

}  // namespace tovelcli::testing
