// Test support: a FtpClient dialled to a ScriptedPeer over loopback TLS, its
// loop running on a thread of its own, and the sealed stack over it as the
// volume has it, without the link: the carrier, the block cache layer (its
// store in a fresh directory) and the sealing layer of a content format (v1
// unless given) with a fixed content key. Signin remakes the stack over a
// carrier of what the server said.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tovelcli/block_cache_layer.h"
#include "tovelcli/carrier.h"
#include "tovelcli/ftpclient.h"
#include "tovelcli/seal/sealed_remote.h"
#include "tovelcli/testing/tls_peer.h"

namespace tovelcli::testing {

inline tovel::crypt::Key FixedKey() {
  tovel::crypt::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0xA0 + i);
  return k;
}

inline std::string TempDir() {
  char tmpl[] = "/tmp/tovelcli-test-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

class ClientHarness {
 public:
  explicit ClientHarness(std::string cacheDir = TempDir(), seal::Format format = seal::Format::V1)
      : dir_(std::move(cacheDir)), format_(format) {}
  explicit ClientHarness(seal::Format format) : ClientHarness(TempDir(), format) {}
  ~ClientHarness() { Stop(); }

  // Dials the peer and starts the loop.
  void Start(const ScriptedPeer& peer, Timing timing = {}) {
    auto conn = Connect(peer.Addr(), "localhost");
    ASSERT_TRUE(conn.has_value()) << conn.error().msg;
    client_ = FtpClient::Init(std::move(*conn), timing);
    Stack(SigninAnswer{});
    loop_ = std::thread([this] { result_ = client_->HandleRequests(signals_); });
  }
  // Signs in and, when the server accepts, remakes the stack over a carrier
  // of its answer.
  Result<SigninAnswer> Signin(const proto::Signin_Data& data = {}, const std::string& sign = "s") {
    auto r = client_->Signin(data, sign);
    if (r) Stack(*r);
    return r;
  }
  // The stack over a carrier of `answer` (the store reopened).
  void Stack(const SigninAnswer& answer) {
    remote_.reset();
    cache_.reset();
    carrier_ = std::make_unique<Carrier>(*client_, answer);
    cache_ = BlockCacheLayer::Open(*carrier_, CachePath());
    auto layer = seal::SealedRemote::Make(*cache_, key_, format_);
    ASSERT_TRUE(layer.has_value()) << layer.error().msg;
    remote_ = std::move(*layer);
  }
  // Waits for the loop to end by itself.
  FtpClient::LoopResult Finish() {
    if (loop_.joinable()) loop_.join();
    if (cache_) cache_->Drain();
    return result_;
  }
  // Interrupts the loop and waits for it.
  FtpClient::LoopResult Stop() {
    if (loop_.joinable()) {
      signals_.TryPost(SIGINT);
      loop_.join();
    }
    if (cache_) cache_->Drain();
    return result_;
  }

  FtpClient& client() { return *client_; }
  // The operations as carried, and the block cache layer over them.
  Carrier& carrier() { return *carrier_; }
  BlockCacheLayer& blockCache() { return *cache_; }
  // The plain-text operations: the sealing layer over blockCache().
  seal::SealedRemote& remote() { return *remote_; }
  SignalQueue& signals() { return signals_; }
  const tovel::crypt::Key& key() const { return key_; }
  std::string CachePath() const { return dir_ + "/vorn.cache"; }

 private:
  std::string dir_;
  seal::Format format_;
  tovel::crypt::Key key_ = FixedKey();
  SignalQueue signals_;
  std::unique_ptr<FtpClient> client_;
  std::unique_ptr<Carrier> carrier_;
  std::unique_ptr<BlockCacheLayer> cache_;
  std::unique_ptr<seal::SealedRemote> remote_;
  std::thread loop_;
  FtpClient::LoopResult result_{true, std::nullopt};
};

}  // namespace tovelcli::testing
