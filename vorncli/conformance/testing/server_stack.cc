/*
 * Brings up a signed-in client over a live server in layers: connection, request loop, sign-in,
 * carrier, link, cache and, on top, the sealed remote. A step that fails returns its error and
 * drops the half-built object, whose destructor stops the loop if it was started. The caller gets
 * the object only with the sealed remote in place.
 */
#include "vorncli/conformance/testing/server_stack.h"

#include <csignal>
#include <cstdlib>
#include <string>

namespace vorncli::conformance {

tovel::Result<std::unique_ptr<ServerStack>> ServerStack::Start(tovelcli::seal::Format format) {
  const vornsrv::Format account =
      format == tovelcli::seal::Format::V1 ? vornsrv::Format::V1 : vornsrv::Format::V2;
  std::unique_ptr<ServerStack> s(new ServerStack());
  vornsrv::testing::Identity id = s->server_.Enrol("conformance@example.org", 0, account);
  if (id.keyId == 0) return tovel::Fail("enrolment failed");

  ::setenv("SSL_CERT_FILE", s->server_.ca().c_str(), 1);  // the client verifies the server's certificate
  auto conn = tovelcli::Connect("127.0.0.1:" + std::to_string(s->server_.port()), "localhost");
  if (!conn) return std::unexpected(conn.error());
  s->client_ = tovelcli::FtpClient::Init(std::move(*conn));
  // Only the unique_ptr moves on return, not the object, so the thread's raw pointer stays valid
  // until the destructor joins.
  s->loop_ = std::thread([raw = s.get()] { raw->client_->HandleRequests(raw->signals_); });

  proto::Signin signin = vornsrv::testing::MakeSignin(id, vornsrv::testing::Now());
  auto in = s->client_->Signin(signin.data(), signin.sign());
  if (!in) return std::unexpected(in.error());
  s->carrier_ = std::make_shared<tovelcli::Carrier>(*s->client_, *in);
  s->link_.Attach(s->carrier_);
  s->cache_ = tovelcli::BlockCacheLayer::Open(s->link_, s->cacheDir_.path() + "/vorn.cache");
  tovel::crypt::Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x5A ^ i);
  auto layer = tovelcli::seal::SealedRemote::Make(*s->cache_, key, format);
  if (!layer) return std::unexpected(layer.error());
  s->remote_ = std::move(*layer);
  return s;
}

ServerStack::~ServerStack() {
  link_.Close();
  // The loop uses client_ and signals_, so it is joined before the members go; not joinable means
  // Start failed before the thread began.
  if (loop_.joinable()) {
    signals_.TryPost(SIGINT);
    loop_.join();
  }
}

}  // namespace vorncli::conformance
