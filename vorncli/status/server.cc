/*
 * Serves the status report on a Unix socket from a thread of its own. Start prepares the socket
 * file and an eventfd, then builds the object, whose constructor launches the loop. The loop waits
 * on both descriptors and answers one peer at a time. The destructor writes the eventfd, joins the
 * thread and only then removes the socket file.
 */
#include "vorncli/status/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "tovellib/errno_error.h"
#include "tovellib/log.h"

namespace vorncli::status {
namespace {

std::unexpected<tovel::Error> sysFail(std::string_view what, const std::string& path) {
  return tovel::FailErrno(fmt::format("{} {}", what, path));
}

// Whether a process listens on the socket at path: only then may it not be
// replaced.
bool servedByLiveProcess(const sockaddr_un& addr) {
  auto fd = NewStreamSocket();
  if (!fd) return false;
  return ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace

tovel::Result<std::unique_ptr<StatusServer>> StatusServer::Start(std::string path, StatusSources sources) {
  auto addr = UnixAddress(path);
  if (!addr) return std::unexpected(addr.error());
  struct stat st {};
  // lstat judges the name itself, so a symbolic link counts as something that is not a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return tovel::Fail(fmt::format("{} exists and is not a socket", path));
    if (servedByLiveProcess(*addr)) return tovel::Fail(fmt::format("another client serves {}", path));
  }

  // Bound under a name of its own first: bind gives the file the umask's
  // mode, so it is restricted before it takes the real name.
  const std::string temp = fmt::format("{}.{}", path, ::getpid());
  // The suffix makes this name longer than path, so it needs its own check against the limited
  // room in sockaddr_un.
  auto tempAddr = UnixAddress(temp);
  if (!tempAddr) return std::unexpected(tempAddr.error());
  auto listener = NewStreamSocket();
  if (!listener) return std::unexpected(listener.error());
  ::unlink(temp.c_str());
  if (::bind(listener->get(), reinterpret_cast<const sockaddr*>(&*tempAddr), sizeof(*tempAddr)) != 0) {
    return sysFail("bind", temp);
  }
  // Listening starts before the rename, so whoever finds the real name can connect at once.
  if (::chmod(temp.c_str(), 0600) != 0 || ::listen(listener->get(), 8) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    // The error is built before the unlink, which could overwrite errno.
    auto err = sysFail("serve", path);
    ::unlink(temp.c_str());
    return err;
  }
  // The device and inode let the destructor recognise this very file later.
  if (::lstat(path.c_str(), &st) != 0) return sysFail("stat", path);

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    auto err = sysFail("eventfd", path);
    ::unlink(path.c_str());
    return err;
  }
  return std::unique_ptr<StatusServer>(
      new StatusServer(std::move(path), std::move(sources), std::move(*listener), std::move(wake), st.st_dev, st.st_ino));
}

StatusServer::StatusServer(std::string path, StatusSources sources, Fd listener, Fd wake, dev_t dev, ino_t ino)
    : path_(std::move(path)),
      sources_(std::move(sources)),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      dev_(dev),
      ino_(ino),
      thread_([this] { serve(); }) {}

StatusServer::~StatusServer() {
  const uint64_t one = 1;
  // The loop never reads the eventfd, so it stays readable: a write made while a peer is being
  // answered still ends the next poll.
  if (::write(wake_.get(), &one, sizeof(one)) < 0) VLOG("status socket: cannot stop its thread: {}", std::strerror(errno));
  thread_.join();
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

void StatusServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      VLOG("status socket: poll: {}", std::strerror(errno));
      return;
    }
    // Tested before the listener, so a stop wins over peers still waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;  // the peer gave up already, or descriptors ran out for a moment
    answer(peer.get());
  }
}

void StatusServer::answer(int fd) {
  auto uid = PeerUid(fd);
  if (!uid || *uid != ::geteuid()) {
    VLOG("status socket: refused a peer of another user ({})", uid ? fmt::format("uid {}", *uid) : uid.error().msg);
    return;
  }
  // Without timeouts a silent peer would block the only serving thread, and with it the join in
  // the destructor.
  SetTimeouts(fd, kPeerTimeout);
  auto request = ReadLine(fd, kMaxRequest);
  if (!request || *request != kStatusRequest) return;
  std::string reply = ToJson(Collect(sources_));
  reply += '\n';
  (void)SendAll(fd, reply);  // a peer that went away misses its answer
}

}  // namespace vorncli::status
