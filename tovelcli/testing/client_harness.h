// Test support: a FtpClient dialled to a ScriptedPeer over loopback TLS, its
// loop running on a thread of its own, a fixed content key, a cache file in a
// fresh directory, and the sealing layer of a content format (v1 unless
// given) over the client.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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
    client_ = FtpClient::InitWithTiming(std::move(*conn), CachePath(), timing);
    auto layer = seal::SealedRemote::Make(client_->Wire(), key_, format_);
    ASSERT_TRUE(layer.has_value()) << layer.error().msg;
    remote_ = std::move(*layer);
    loop_ = std::thread([this] { result_ = client_->HandleRequests(signals_); });
  }
  // Waits for the loop to end by itself.
  FtpClient::LoopResult Finish() {
    if (loop_.joinable()) loop_.join();
    return result_;
  }
  // Interrupts the loop and waits for it.
  FtpClient::LoopResult Stop() {
    if (loop_.joinable()) {
      signals_.TryPost(SIGINT);
      loop_.join();
    }
    return result_;
  }

  FtpClient& client() { return *client_; }
  // The plain-text operations: the sealing layer over client().Wire().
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
  std::unique_ptr<seal::SealedRemote> remote_;
  std::thread loop_;
  FtpClient::LoopResult result_{true, std::nullopt};
};

}  // namespace tovelcli::testing
