// The pieces of a Unix stream socket that the status server and its client
// share: an owned descriptor, the address, the peer's user, bounded reads.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "tovellib/error.h"
#include "tovellib/unique_fd.h"

namespace vorncli::status {

using Fd = tovel::UniqueFd;

// The address of the socket at path; an error when the path does not fit.
tovel::Result<sockaddr_un> UnixAddress(const std::string& path);
// A new stream socket, close-on-exec.
tovel::Result<Fd> NewStreamSocket();
// The user of the process at the other end of a connected socket (for a
// listening server: the user that made the socket listen).
tovel::Result<uid_t> PeerUid(int fd);
// Every later read and write on fd, and a connect, gives up after timeout.
void SetTimeouts(int fd, std::chrono::milliseconds timeout);
// Writes all of data; never raises SIGPIPE.
tovel::Result<void> SendAll(int fd, std::string_view data);
// Reads up to the first line break (left out) or the end; an error when more
// than limit bytes come before either.
tovel::Result<std::string> ReadLine(int fd, size_t limit);

}  // namespace vorncli::status
