/*
 * Keeps the latest connection figures behind one mutex: sign-in and loss update them, and a
 * snapshot hands out a copy.
 */
#include "vorncli/status/connection_board.h"

namespace vorncli::status {

ConnectionBoard::ConnectionBoard(std::string server, WallClock clock) : clock_(std::move(clock)) {
  figures_.state = "connecting";
  figures_.server = std::move(server);
}

void ConnectionBoard::SignedIn(std::string account, uint64_t accountId) {
  // The clock is read before the lock is taken, so a caller's clock function does not run under
  // mu_.
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::lock_guard lk(mu_);
  // The first sign-in only sets the flag, so three sign-ins give 2 reconnects.
  if (everSignedIn_) ++figures_.reconnects;
  everSignedIn_ = true;
  figures_.state = "connected";
  figures_.account = std::move(account);
  figures_.accountId = accountId;
  figures_.connectedSince = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

void ConnectionBoard::Lost() {
  std::lock_guard lk(mu_);
  // A connection that ended before it signed in changes nothing.
  if (figures_.state != "connected") return;
  figures_.state = "disconnected";
  figures_.connectedSince = 0;
}

ConnectionFigures ConnectionBoard::Snapshot() const {
  std::lock_guard lk(mu_);
  return figures_;
}

}  // namespace vorncli::status
