#include "vornsrv/testing/testkit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tovellib/time_convert.h"
#include "vornsrv/admin.h"
#include "vornsrv/backend.h"

namespace vornsrv::testing {

namespace crypt = tovel::crypt;

TempDir::TempDir() {
  char tmpl[] = "/tmp/vornsrv-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (!p) ADD_FAILURE() << "mkdtemp failed";
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<Client> Client::Dial(uint16_t port, const std::string& caPem) {
  ::setenv("SSL_CERT_FILE", caPem.c_str(), 1);
  auto s = tovel::TlsDial("127.0.0.1:" + std::to_string(port), "");
  if (!s) {
    ADD_FAILURE() << "dial: " << s.error().msg;
    return nullptr;
  }
  auto c = std::make_unique<Client>();
  c->stream_ = std::move(*s);
  c->reader_ = std::make_unique<tovel::FrameReader>(*c->stream_, 16 * 1024 * 1024);
  return c;
}

uint64_t Client::Send(const google::protobuf::Message& req) {
  proto::Packet p;
  p.set_id(++nextId_);
  p.set_funchash(tovel::GetFuncHashVal(req));
  p.set_data(req.SerializeAsString());
  SendPacket(p);
  return p.id();
}

void Client::SendPacket(const proto::Packet& p) { (void)tovel::SendPack(*stream_, p); }

std::optional<proto::Packet> Client::Receive() {
  auto f = reader_->Next();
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
  tovel::SetTimestamp(&t, {seconds, 123456789});
  return t;
}

proto::Signup MakeSignup(const crypt::PKey& key, const std::string& codeHex, int64_t time,
                         const std::string& keyCheck) {
  proto::Signup s;
  auto pub = crypt::MarshalPKIXPublicKey(key.get());
  auto code = crypt::HexDecode(codeHex);
  EXPECT_TRUE(pub && code);
  auto* d = s.mutable_data();
  d->set_publickey(std::string(pub->begin(), pub->end()));
  d->set_code(std::string(code->begin(), code->end()));
  *d->mutable_time() = Stamp(time);
  d->set_keycheck(keyCheck);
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

TestServer::TestServer(ServerOptions opts) : data_(opts.dataDir.empty() ? dir_.path() + "/data" : opts.dataDir) {
  store_ = opts.store;
  auto init = InitDataDir(data_, {"localhost", "127.0.0.1", "::1"}, store_);
  if (!init) ADD_FAILURE() << init.error().msg;
  opts.dataDir = data_;
  opts.listen = "127.0.0.1:0";
  auto shift = shift_;
  opts.clock = [shift] {
    Time t = tovel::WallClockNow();
    t.sec += shift->load();
    return t;
  };
  auto s = Server::Start(opts);
  if (!s) {
    ADD_FAILURE() << s.error().msg;
    std::abort();
  }
  server_ = std::move(*s);
}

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
  EXPECT_EQ(c->Call(MakeSignup(id.key, code, Now()), res), 0);
  id.keyId = res.keyid();
  id.accId = res.accid();
  return id;
}

std::unique_ptr<Client> TestServer::SignedIn(const std::string& email, uint64_t quota, Format format) {
  Identity id = Enrol(email, quota, format);
  auto c = Connect();
  EXPECT_EQ(c->Signin(id, Now()), 0);
  return c;
}

}  // namespace vornsrv::testing
