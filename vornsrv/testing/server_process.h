// A vornsrv program serving a data directory in a child process, on a free
// loopback port; killed (SIGKILL) when the object goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vornsrv/testing/child_process.h"

namespace vornsrv::testing {

class ServerProcess {
 public:
  // Runs "binary serve --data dir --listen 127.0.0.1:0 --port-file portFile"
  // and the extra arguments; port() is 0 when it did not start listening.
  ServerProcess(const std::string& binary, const std::string& dir, const std::string& portFile,
                const std::vector<std::string>& extra = {});

  uint16_t port() const { return child_.port(); }
  bool Running() { return child_.Running(); }
  // Sends sig and reaps the process; answers its wait status.
  int Kill(int sig) { return child_.Kill(sig); }

 private:
  static std::vector<std::string> Args(const std::string& dir, const std::string& portFile,
                                       const std::vector<std::string>& extra);
  ChildProcess child_;
};

}  // namespace vornsrv::testing
