// A program run by a test in a child process that writes the port it listens
// on to a file; killed (SIGKILL) when the object goes, and never outlives the
// test process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vornsrv::testing {

class ChildProcess {
 public:
  // Runs program (searched in PATH when it has no "/") with argv and waits
  // (up to 10 s) for a port number in portFile; port() is 0 when none came.
  ChildProcess(const std::string& program, const std::vector<std::string>& argv, const std::string& portFile);
  ~ChildProcess() { Kill(9); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // True while the process has not ended.
  bool Running();
  // Sends sig and reaps the process; answers its wait status (-1 when it had
  // already ended and been reaped).
  int Kill(int sig);

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vornsrv::testing
