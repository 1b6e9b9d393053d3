#include "vornsrv/testing/server_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace vornsrv::testing {

ServerProcess::ServerProcess(const std::string& binary, const std::string& dir, const std::string& portFile,
                             const std::vector<std::string>& extra) {
  ::unlink(portFile.c_str());
  std::vector<std::string> args = {"vornsrv", "serve", "--data", dir, "--listen", "127.0.0.1:0", "--port-file",
                                   portFile};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  for (int i = 0; i < 200 && port_ == 0; ++i) {
    std::ifstream in(portFile);
    if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int ServerProcess::Kill(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

}  // namespace vornsrv::testing
