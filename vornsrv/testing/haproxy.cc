#include "vornsrv/testing/haproxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tovellib/unique_fd.h"

namespace vornsrv::testing {
namespace {

// A port nobody listens on now (the kernel's pick for a socket closed again).
uint16_t FreePort() {
  tovel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

bool Accepts(uint16_t port) {
  tovel::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

Haproxy::Haproxy(const std::string& dir, uint16_t serverPort, const std::string& source) {
  uint16_t port = FreePort();
  if (port == 0) return;
  // The configuration docs/scaling.md shows, on loopback with short checks.
  config_ = fmt::format(
      "global\n"
      "  maxconn 2000\n"
      "defaults\n"
      "  mode tcp\n"
      "  timeout connect 5s\n"
      "  timeout client 120s\n"
      "  timeout server 120s\n"
      "frontend vorn\n"
      "  bind 127.0.0.1:{}\n"
      "  default_backend vornsrv\n"
      "backend vornsrv\n"
      "  server fe1 127.0.0.1:{} send-proxy-v2 check inter 500ms source {}\n",
      port, serverPort, source);
  std::string path = dir + "/haproxy.cfg";
  std::ofstream(path) << config_;
  // HAProxy writes no port file: the one chosen is written for ChildProcess,
  // and readiness is its listening socket.
  std::string portFile = dir + "/haproxy.port";
  std::string script = fmt::format("echo {} > '{}' && exec {} -db -f '{}'", port, portFile, kHaproxyProgram, path);
  process_ = std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"sh", "-c", script}, portFile);
  for (int i = 0; i < 200 && process_->Running(); ++i) {
    if (Accepts(port)) {
      port_ = port;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vornsrv::testing
