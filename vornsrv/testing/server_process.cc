/*
 * Builds the serve command line and hands it to ChildProcess, giving both the same portFile: the
 * server writes it, the parent polls it.
 */
#include "vornsrv/testing/server_process.h"

namespace vornsrv::testing {

ServerProcess::ServerProcess(const std::string& binary, const std::string& dir, const std::string& portFile,
                             const std::vector<std::string>& extra)
    : child_(binary, Args(dir, portFile, extra), portFile) {}

std::vector<std::string> ServerProcess::Args(const std::string& dir, const std::string& portFile,
                                             const std::vector<std::string>& extra) {
  // The first element is argv[0]; port 0 lets the kernel choose a free port.
  std::vector<std::string> args = {"vornsrv", "serve", "--data", dir, "--listen", "127.0.0.1:0", "--port-file",
                                   portFile};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace vornsrv::testing
