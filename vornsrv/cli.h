// The command line of vornsrv: init, user add, user code, serve.
#pragma once

namespace vornsrv {

// Runs one command; answers the process's exit status (2 for a usage error).
int RunCli(int argc, char** argv);

}  // namespace vornsrv
