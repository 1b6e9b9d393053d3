/*
 * Asks a running vorncli for its status over a Unix socket and returns the one-line answer. The
 * socket file is checked first, then the process at the other end, and the request is sent only
 * once both prove to belong to the caller's effective uid. Each failure returns an error and ends
 * the exchange.
 */
#include "vorncli/status/client.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tovellib/errno_error.h"

#include "vorncli/status/server.h"
#include "vorncli/status/unix_socket.h"

namespace vorncli::status {

tovel::Result<std::string> AskStatus(const std::string& path, std::chrono::milliseconds timeout) {
  const uid_t me = ::geteuid();
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails the socket check below
  // even if it points to a socket.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return tovel::Fail(fmt::format("no running vorncli ({} does not exist)", path));
    return tovel::FailErrno(path);
  }
  if (!S_ISSOCK(st.st_mode)) return tovel::Fail(fmt::format("{} is not a socket: refused", path));
  if (st.st_uid != me) return tovel::Fail(fmt::format("{} belongs to uid {}, not to you: refused", path, st.st_uid));
  // Any group or other permission bit refuses the path: 0600 passes, while 0660 leaves 060 under
  // the mask.
  if ((st.st_mode & 077) != 0) {
    return tovel::Fail(fmt::format("{} may be used by other users (mode {:04o}): refused", path, st.st_mode & 07777));
  }

  auto addr = UnixAddress(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = NewStreamSocket();
  if (!fd) return std::unexpected(fd.error());
  SetTimeouts(fd->get(), timeout);
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    // A socket file outlives the process that bound it, so a refused connection means nobody is
    // listening.
    if (errno == ECONNREFUSED) return tovel::Fail(fmt::format("no running vorncli ({} is left from an earlier one)", path));
    return tovel::FailErrno("connect " + path);
  }
  // The socket file was checked, but the process behind it counts.
  auto peer = PeerUid(fd->get());
  if (!peer) return std::unexpected(peer.error());
  if (*peer != me) return tovel::Fail(fmt::format("{} is served by uid {}, not by you: refused", path, *peer));

  if (auto sent = SendAll(fd->get(), std::string(kStatusRequest) + "\n"); !sent) return std::unexpected(sent.error());
  auto answer = ReadLine(fd->get(), kMaxAnswer);
  if (!answer) return tovel::Fail(fmt::format("reading the status: {}", answer.error().msg));
  if (answer->empty()) return tovel::Fail("vorncli gave no status");
  return answer;
}

}  // namespace vorncli::status
