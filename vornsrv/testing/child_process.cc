/*
 * Starts a program with fork and exec and learns its port by polling a file. pid_ is positive
 * until Running or Kill has reaped the child, then -1, so no signal goes to a process id the
 * kernel may have reused.
 */
#include "vornsrv/testing/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace vornsrv::testing {

// An old port file is removed before the fork, so that a number from an earlier run is not taken
// for this child's.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& portFile) {
  ::unlink(portFile.c_str());
  std::vector<std::string> copy = args;
  // The pointers lead into copy, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  for (int i = 0; i < 200 && port_ == 0 && Running(); ++i) {
    std::ifstream in(portFile);
    if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;  // ended and reaped
  return false;
}

int ChildProcess::Kill(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

}  // namespace vornsrv::testing
