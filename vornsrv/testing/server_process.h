// A vornsrv program serving a data directory in a child process, on a free
// loopback port; killed (SIGKILL) when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vornsrv::testing {

class ServerProcess {
 public:
  // Runs "binary serve --data dir --listen 127.0.0.1:0 --port-file portFile"
  // and the extra arguments; port() is 0 when it did not start listening.
  ServerProcess(const std::string& binary, const std::string& dir, const std::string& portFile,
                const std::vector<std::string>& extra = {});
  ~ServerProcess() { Kill(9); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  // Sends sig and reaps the process; answers its wait status.
  int Kill(int sig);

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vornsrv::testing
