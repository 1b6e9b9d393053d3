/*
 * Runs a vornsrv server inside the test process and talks to it over TLS on loopback. TestServer
 * initialises a data directory, starts the server on it and adds accounts and codes straight
 * through the directory and store settings, not over a connection. Client frames each request as a
 * packet with a fresh id and matches the answer by that id. Enrol ties both together: it adds an
 * account, signs a Signup carrying its code, and keeps the ids the server returns, which
 * MakeSignin needs later. Most failures are recorded as test failures rather than thrown.
 */
#include "vornsrv/testing/testkit.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tovellib/time_convert.h"
#include "vornsrv/admin.h"
#include "vornsrv/open_backend.h"

namespace vornsrv::testing {

namespace crypt = tovel::crypt;

TempDir::TempDir() {
  char tmpl[] = "/tmp/vornsrv-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (!p) ADD_FAILURE() << "mkdtemp failed";
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  // With an error_code remove_all reports failures there instead of throwing, which a destructor
  // must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

tovel::UniqueFd ConnectTcp(uint16_t port, const std::string& source) {
  tovel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (!source.empty() && inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) {
    ADD_FAILURE() << "no IPv4 address: " << source;
    return {};
  }
  // The order matters: a missing descriptor skips bind, and a failed bind skips connect, so errno
  // belongs to the first call that failed. The source port stays 0, which lets the kernel choose
  // one.
  if (!fd || (!source.empty() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "connect to port " << port << " from " << source << ": " << std::strerror(errno);
    return {};
  }
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

tovel::Result<std::unique_ptr<Client>> Client::TryDial(uint16_t port, const std::string& caPem,
                                                       const DialOptions& how) {
  ::setenv("SSL_CERT_FILE", caPem.c_str(), 1);  // for tests that dial with tovellib as well
  tovel::UniqueFd fd = ConnectTcp(port, how.source);
  if (!fd) return tovel::Fail("connect failed");
  // Written on the bare socket before any TLS byte, so the server reads it ahead of the handshake.
  // A short send counts as failure, and MSG_NOSIGNAL turns a closed peer into an error instead of
  // a SIGPIPE that would end the test process.
  if (!how.before.empty() &&
      ::send(fd.get(), how.before.data(), how.before.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(how.before.size()))
    return tovel::Fail(std::string("send: ") + std::strerror(errno));
  tovel::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), caPem.c_str(), nullptr) != 1)
    return tovel::Fail(tovel::OpenSslError("tls: context"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL* ssl = SSL_new(ctx.get());  // holds its own reference to ctx
  if (!ssl) return tovel::Fail(tovel::OpenSslError("tls: new session"));
  // The stream takes the session and a descriptor of the socket of its own.
  int sock = ::dup(fd.get());
  auto stream = std::make_unique<tovel::TlsStream>(ssl, sock);
  SSL_set_fd(ssl, sock);
  // Chaining to caPem is not enough: the server's certificate must also name the address dialled,
  // or the handshake fails.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_connect_state(ssl);
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  if (auto hs = stream->Handshake(); !hs) return std::unexpected(hs.error());
  auto c = std::make_unique<Client>();
  c->stream_ = std::move(stream);
  // The reader works on the stream object, so stream_ has to be set first. Being declared after
  // it, reader_ is also destroyed before it.
  c->reader_ = std::make_unique<tovel::FrameReader>(*c->stream_, 16 * 1024 * 1024);
  return c;
}

std::unique_ptr<Client> Client::Dial(uint16_t port, const std::string& caPem, const DialOptions& how) {
  auto c = TryDial(port, caPem, how);
  if (!c) {
    ADD_FAILURE() << "dial: " << c.error().msg;
    return nullptr;
  }
  return std::move(*c);
}

uint64_t Client::Send(const google::protobuf::Message& req) {
  proto::Packet p;
  // Incremented before use, so the ids on a connection run 1, 2, 3; Call compares the answer's id
  // with the one returned here.
  p.set_id(++nextId_);
  p.set_funchash(tovel::GetFuncHashVal(req));
  p.set_data(req.SerializeAsString());
  SendPacket(p);
  return p.id();
}

void Client::SendPacket(const proto::Packet& p) { (void)tovel::SendPack(*stream_, p); }

std::optional<proto::Packet> Client::Receive() {
  auto f = reader_->Next();
  // A read error and an end without a frame both come out as nothing, as does a packet that does
  // not parse below; Call answers 1 for all three.
  if (!f || !*f) return std::nullopt;
  proto::Packet p;
  if (!p.ParseFromArray((*f)->data(), static_cast<int>((*f)->size()))) return std::nullopt;
  return p;
}

int32_t Client::Signin(const Identity& id, int64_t time) { return Call<proto::SigninRes>(MakeSignin(id, time)); }

proto::Stat Client::Stat(uint64_t inode) {
  proto::GetStat g;
  g.set_inode(inode);
  proto::GetStatRes r;
  EXPECT_EQ(Call(g, r), kOk) << "GetStat of inode " << inode;
  return r.stat();
}

uint64_t Client::NewNode(const std::string& path, uint32_t mode, int32_t want) {
  proto::NewNode n;
  n.set_path(path);
  n.set_mode(mode);
  proto::NewNodeRes r;
  EXPECT_EQ(Call(n, r), want) << "NewNode " << path;
  return r.inode();
}

int64_t Now() { return tovel::WallClockNow().sec; }

google::protobuf::Timestamp Stamp(int64_t seconds) {
  google::protobuf::Timestamp t;
  // The part below the second is constant, so equal seconds give equal stamps.
  tovel::SetTimestamp(&t, {seconds, 123456789});
  return t;
}

proto::Signup MakeSignup(const crypt::PKey& key, const std::string& codeHex, int64_t time,
                         const std::string& keyCheck) {
  proto::Signup s;
  auto pub = crypt::MarshalPKIXPublicKey(key.get());
  // Two hex digits make one byte: "0aff" is sent as the bytes 0x0a and 0xff.
  auto code = crypt::HexDecode(codeHex);
  EXPECT_TRUE(pub && code);
  auto* d = s.mutable_data();
  d->set_publickey(std::string(pub->begin(), pub->end()));
  d->set_code(std::string(code->begin(), code->end()));
  *d->mutable_time() = Stamp(time);
  d->set_keycheck(keyCheck);
  // The signature covers the bytes of Data as they stand now, so every field must be set before
  // this; a later change would leave it not matching.
  auto sig = crypt::Sign(crypt::AsBytes(d->SerializeAsString()), key.get());
  EXPECT_TRUE(sig);
  s.set_sign(std::string(sig->begin(), sig->end()));
  return s;
}

proto::Signin MakeSignin(const Identity& id, int64_t time) {
  proto::Signin s;
  s.mutable_data()->set_keyid(id.keyId);
  *s.mutable_data()->mutable_time() = Stamp(time);
  auto sig = crypt::Sign(crypt::AsBytes(s.data().SerializeAsString()), id.key.get());
  EXPECT_TRUE(sig);
  s.set_sign(std::string(sig->begin(), sig->end()));
  return s;
}

// dir_ is declared before data_, so its path exists here. It is also destroyed after server_, so
// the directory outlives the server.
TestServer::TestServer(ServerOptions opts) : data_(opts.dataDir.empty() ? dir_.path() + "/data" : opts.dataDir) {
  store_ = opts.store;
  auto init = InitDataDir(data_, {"localhost", "127.0.0.1", "::1"}, store_);
  if (!init) ADD_FAILURE() << init.error().msg;
  opts.dataDir = data_;
  // Port 0 makes the kernel pick a free port, which port() reports, so servers of parallel tests
  // do not collide.
  opts.listen = "127.0.0.1:0";
  // The clock holds its own reference to the counter and reads it on each call, so ShiftClock acts
  // on a running server. The offset is replaced, not added up: shifts of 60 and then 10 leave it
  // 10 seconds ahead.
  auto shift = shift_;
  opts.clock = [shift] {
    Time t = tovel::WallClockNow();
    t.sec += shift->load();
    return t;
  };
  auto s = Server::Start(opts);
  if (!s) {
    ADD_FAILURE() << s.error().msg;
    // The other methods use server_ without checking it, so a test cannot go on without one.
    std::abort();
  }
  server_ = std::move(*s);
}

// A test may have called Stop() already, so Server::Stop has to accept a second call.
TestServer::~TestServer() { server_->Stop(); }

tovel::Result<std::unique_ptr<Store>> TestServer::OpenStore() const {
  auto backend = OpenBackend(data_, store_);
  if (!backend) return std::unexpected(backend.error());
  return (*backend)->Open();
}

std::string TestServer::AddUser(const std::string& email, const std::string& nick, const std::string& label,
                                uint64_t quota, Format format) {
  auto code = AddAccount(dir(), {email, nick, label, quota, format}, Now(), store_);
  EXPECT_TRUE(code) << code.error().msg;
  return code ? *code : "";
}

std::string TestServer::AddCode(const std::string& email, const std::string& label, int64_t now) {
  auto code = NewCode(dir(), email, label, now, store_);
  EXPECT_TRUE(code) << code.error().msg;
  return code ? *code : "";
}

Identity TestServer::Enrol(const std::string& email, uint64_t quota, Format format) {
  std::string code = AddUser(email, "nick", "default", quota, format);
  Identity id;
  auto key = crypt::NewSigningKey();
  EXPECT_TRUE(key);
  id.key = std::move(*key);
  auto c = Connect();
  proto::SignupRes res;
  // Stamped with the real time, not the shifted clock: after ShiftClock(3600) the server sees this
  // signup as an hour old.
  EXPECT_EQ(c->Call(MakeSignup(id.key, code, Now()), res), 0);
  id.keyId = res.keyid();
  id.accId = res.accid();
  return id;
}

std::unique_ptr<Client> TestServer::SignedIn(const std::string& email, uint64_t quota, Format format) {
  Identity id = Enrol(email, quota, format);
  // A second connection; the one Enrol signed up on closed when it returned.
  auto c = Connect();
  EXPECT_EQ(c->Signin(id, Now()), 0);
  return c;
}

}  // namespace vornsrv::testing
