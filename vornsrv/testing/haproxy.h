// HAProxy (Debian's haproxy package) run by a test on loopback in front of
// one server: TCP mode, the PROXY protocol v2 header on every connection to
// the server (health checks included), with a generated configuration and
// free ports. Stopped (SIGKILL) with the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vornsrv/testing/child_process.h"

namespace vornsrv::testing {

inline constexpr char kHaproxyProgram[] = "/usr/sbin/haproxy";

class Haproxy {
 public:
  // Listens on 127.0.0.1 and relays to 127.0.0.1:serverPort, dialling the
  // server from the loopback address source. dir holds the configuration.
  Haproxy(const std::string& dir, uint16_t serverPort, const std::string& source);

  // The port clients dial; 0 when HAProxy did not start.
  uint16_t port() const { return port_; }
  const std::string& config() const { return config_; }

 private:
  std::string config_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace vornsrv::testing
