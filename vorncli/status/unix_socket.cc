/*
 * Wraps the socket calls so that failures come back as results, except in SetTimeouts, which
 * reports none. A caller makes a socket, sets its timeouts, and then exchanges data through
 * SendAll and ReadLine. Both retry calls interrupted by a signal.
 */
#include "vorncli/status/unix_socket.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tovellib/errno_error.h"

namespace vorncli::status {
namespace {


}  // namespace

tovel::Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte stays free for the closing zero, already there from the zeroed addr: with 108 bytes,
  // 107 is the longest path.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return tovel::Fail(fmt::format("socket path {} is longer than {} bytes", path, sizeof(addr.sun_path) - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

tovel::Result<Fd> NewStreamSocket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tovel::FailErrno("socket");
  return fd;
}

tovel::Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return tovel::FailErrno("SO_PEERCRED");
  return cred.uid;
}

void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  // 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

tovel::Result<void> SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tovel::FailErrno("send");
    // send may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

tovel::Result<std::string> ReadLine(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? tovel::Fail("no answer in time") : tovel::FailErrno("recv");
    // An end before any line break returns what has come so far, possibly an empty string.
    if (n == 0) return out;
    std::string_view got(buf, static_cast<size_t>(n));
    const size_t nl = got.find('\n');
    // Without a line break nl is npos and the whole piece is taken. Bytes after a line break are
    // dropped.
    out.append(got.substr(0, nl));
    if (out.size() > limit) return tovel::Fail(fmt::format("more than {} bytes in one line", limit));
    if (nl != std::string_view::npos) return out;
  }
}

}  // namespace vorncli::status
