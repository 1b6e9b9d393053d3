// ConnectionBoard: the state of the connection to the server as the main
// flow last set it, read by the status server from its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "vorncli/status/report.h"

namespace vorncli::status {

class ConnectionBoard {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // server: the address dialled; clock: system_clock unless a test sets one.
  explicit ConnectionBoard(std::string server, WallClock clock = {});

  // A connection has signed in and serves the volume.
  void SignedIn(std::string account, uint64_t accountId);
  // That connection has ended; the main flow dials again.
  void Lost();
  ConnectionFigures Snapshot() const;

 private:
  const WallClock clock_;
  mutable std::mutex mu_;
  ConnectionFigures figures_;  // guarded by mu_
  bool everSignedIn_ = false;  // guarded by mu_
};

}  // namespace vorncli::status
