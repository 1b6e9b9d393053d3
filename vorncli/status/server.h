// StatusServer: answers "status" on a Unix socket with the report of this
// client, one request per connection, for as long as the object lives.
//
// Protocol: the peer sends the line "status\n"; the server answers one JSON
// object (report.h) and a line break, then closes. A request line longer
// than kMaxRequest, any other request, or a peer that is not this process's
// user gets no answer.
//
// The socket is made under a temporary name, restricted to mode 0600, and
// renamed into place: it is never reachable with looser permissions, and a
// stale socket left by a killed client is replaced. A socket that a live
// client serves is left alone. The socket is removed with the object unless
// another one has replaced it meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tovellib/error.h"
#include "vorncli/status/sources.h"
#include "vorncli/status/unix_socket.h"

namespace vorncli::status {

inline constexpr char kStatusRequest[] = "status";
inline constexpr size_t kMaxRequest = 64;
// A peer gets this long to send its request and read the answer.
inline constexpr std::chrono::milliseconds kPeerTimeout{5000};

class StatusServer {
 public:
  // Starts the serving thread. Start it after the signal mask is set: the
  // thread inherits it.
  static tovel::Result<std::unique_ptr<StatusServer>> Start(std::string path, StatusSources sources);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  const std::string& Path() const { return path_; }

 private:
  StatusServer(std::string path, StatusSources sources, Fd listener, Fd wake, dev_t dev, ino_t ino);
  void serve();
  void answer(int fd);

  const std::string path_;
  const StatusSources sources_;
  const Fd listener_;
  const Fd wake_;  // an eventfd: written once to end the thread
  const dev_t dev_;
  const ino_t ino_;  // the socket file made, so that only that one is removed
  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace vorncli::status
