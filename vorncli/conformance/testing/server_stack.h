// Test support: the client's real remote stack against a real server, both
// in this process: an in-process vornsrv (a fresh data directory, one new
// account of the given content format), a FtpClient dialled to it over TLS
// and signed in, its loop on a thread of its own, and the volume's layers
// over it: the carrier of the sign-in's answer, attached to a link, the
// block cache layer and the sealing layer of the same format.
#pragma once

#include <memory>
#include <thread>

#include "tovelcli/block_cache_layer.h"
#include "tovelcli/carrier.h"
#include "tovelcli/ftpclient.h"
#include "tovelcli/remote.h"
#include "tovelcli/seal/sealed_remote.h"
#include "tovelcli/signal_queue.h"
#include "vorncli/link/remote_link.h"
#include "vornsrv/testing/testkit.h"

namespace vorncli::conformance {

class ServerStack {
 public:
  // Starts the server and the client; the error says which step failed.
  static tovel::Result<std::unique_ptr<ServerStack>> Start(tovelcli::seal::Format format);
  // Ends the client's loop before the server stops.
  ~ServerStack();
  ServerStack(const ServerStack&) = delete;
  ServerStack& operator=(const ServerStack&) = delete;

  tovelcli::RemoteOps& remote() { return *remote_; }

 private:
  ServerStack() = default;

  vornsrv::testing::TestServer server_;
  vornsrv::testing::TempDir cacheDir_;
  tovelcli::SignalQueue signals_;
  std::unique_ptr<tovelcli::FtpClient> client_;
  std::shared_ptr<tovelcli::Carrier> carrier_;
  link::RemoteLink link_{std::chrono::seconds(10)};
  std::unique_ptr<tovelcli::BlockCacheLayer> cache_;
  std::unique_ptr<tovelcli::seal::SealedRemote> remote_;
  std::thread loop_;
};

}  // namespace vorncli::conformance
