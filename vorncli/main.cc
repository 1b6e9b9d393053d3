// vorncli: mounts the user's encrypted remote store at ~/vorncloud.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tovellib/trace.h"
#include "vorncli/mainflow.h"
#include "vorncli/startup.h"
#include "vornlib/config.h"

int main(int argc, char** argv) {
  const vorn::Config& config = vorn::InitConfig();
  tovel::trace::SetPatternFromEnv();
  vorncli::Paths paths = vorncli::StartUp(config);
  vorncli::Settings settings = vorncli::ReadSettings();
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("vorncli");
  int status = vorncli::MainFlow(paths, settings, args);
  // The mount thread and threads of abandoned connections may still run: end
  // without running destructors under their feet.
  std::fflush(nullptr);
  _exit(status);
}
