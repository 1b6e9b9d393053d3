// Test helpers: a temporary data directory, an in-process server on a free
// loopback port, and a small protocol client built on tovellib.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "tovellib/codec.h"
#include "tovellib/crypt/crypt.h"
#include "tovellib/proto/packet.pb.h"
#include "tovellib/tls.h"
#include "tovellib/unique_fd.h"
#include "vornsrv/format.h"
#include "vornsrv/server.h"

namespace vornsrv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A signing key with what the server answered when it was enrolled.
struct Identity {
  tovel::crypt::PKey key;
  uint64_t keyId = 0;
  uint64_t accId = 0;
};

// How a Client dials: from which loopback address, and what it sends before
// TLS (a PROXY protocol header, as a load balancer does).
struct DialOptions {
  std::string source = "";  // an IPv4 address of this machine (127.0.0.2, ...); "": any
  std::string before = "";  // bytes written before the TLS handshake
};

// A plain TCP connection to 127.0.0.1:port from source ("": any); an invalid
// descriptor (and a test failure) when it cannot be made.
tovel::UniqueFd ConnectTcp(uint16_t port, const std::string& source = "");

class Client {
 public:
  // Dials 127.0.0.1:port trusting caPem; a failure fails the test.
  static std::unique_ptr<Client> Dial(uint16_t port, const std::string& caPem, const DialOptions& how = {});
  // The same for a dial that may be refused: the error says why.
  static tovel::Result<std::unique_ptr<Client>> TryDial(uint16_t port, const std::string& caPem,
                                                        const DialOptions& how = {});

  // Sends one request and returns its id.
  uint64_t Send(const google::protobuf::Message& req);
  // Sends a raw packet.
  void SendPacket(const proto::Packet& p);
  // The next response packet; nothing when the server closed the connection.
  std::optional<proto::Packet> Receive();

  // Sends req and decodes the answer into res; answers the header code
  // (or 1 when the connection closed, 2 when the answer did not decode).
  template <class Res>
  int32_t Call(const google::protobuf::Message& req, Res& res) {
    uint64_t id = Send(req);
    auto p = Receive();
    if (!p) return 1;
    if (p->id() != id || !res.ParseFromString(p->data())) return 2;
    return res.h().code();
  }
  template <class Res>
  int32_t Call(const google::protobuf::Message& req) {
    Res res;
    return Call(req, res);
  }

  // Signs in with the identity; answers the header code.
  int32_t Signin(const Identity& id, int64_t time);

  // The attributes of inode (GetStat); a refused call fails the test.
  proto::Stat Stat(uint64_t inode);
  // Makes a node (NewNode) and answers its inode; an answer other than want
  // fails the test.
  uint64_t NewNode(const std::string& path, uint32_t mode, int32_t want = kOk);

  tovel::TlsStream& stream() { return *stream_; }

 private:
  std::unique_ptr<tovel::TlsStream> stream_;
  std::unique_ptr<tovel::FrameReader> reader_;
  uint64_t nextId_ = 0;
};

int64_t Now();
google::protobuf::Timestamp Stamp(int64_t seconds);
// A Signup for the code under key, signed over the serialised Data.
// keyCheck: the key check sent with it (empty: none, as from an older client).
proto::Signup MakeSignup(const tovel::crypt::PKey& key, const std::string& codeHex, int64_t time,
                         const std::string& keyCheck = "");
proto::Signin MakeSignin(const Identity& id, int64_t time);

// A data directory with an in-process server on 127.0.0.1 and a port of its own.
class TestServer {
 public:
  // The data directory is opts.dataDir when set (it must not exist yet), else
  // one in a temporary directory. Its data is kept where opts.store says.
  explicit TestServer(ServerOptions opts = {});
  ~TestServer();

  const std::string& dir() const { return data_; }
  std::string ca() const { return data_ + "/ca.pem"; }
  uint16_t port() const { return server_->Port(); }
  // A Store of the server's backend, opened beside the server's own.
  tovel::Result<std::unique_ptr<Store>> OpenStore() const;
  // Moves the server's clock by this many seconds.
  void ShiftClock(int64_t seconds) { shift_->store(seconds); }

  // Accounts made here are of format 1 unless a test asks for another: the
  // tests' block lengths and sizes are those of format 1.
  std::string AddUser(const std::string& email, const std::string& nick = "nick", const std::string& label = "default",
                      uint64_t quota = 0, Format format = Format::V1);
  std::string AddCode(const std::string& email, const std::string& label, int64_t now);
  std::unique_ptr<Client> Connect(const DialOptions& how = {}) { return Client::Dial(port(), ca(), how); }
  // Enrols a new key for a new account and answers it.
  Identity Enrol(const std::string& email, uint64_t quota = 0, Format format = Format::V1);
  // A connection signed in as a new account.
  std::unique_ptr<Client> SignedIn(const std::string& email, uint64_t quota = 0, Format format = Format::V1);
  void Stop() { server_->Stop(); }

 private:
  TempDir dir_;
  std::string data_;
  StoreSettings store_;
  std::shared_ptr<std::atomic<int64_t>> shift_ = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<Server> server_;
};

}  // namespace vornsrv::testing
