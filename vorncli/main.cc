// vorncli: mounts the user's encrypted remote store at ~/vorncloud.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovellib/heap_tuning.h"
#include "tovellib/trace.h"
#include "vorn/version.h"
#include "vorncli/help.h"
#include "vorncli/mainflow.h"
#include "vorncli/startup.h"
#include "vornlib/config.h"

namespace {

// The program's own flags, answered before anything is set up (no directory
// made, no prompt); every other argument belongs to the FUSE mount. They are
// libfuse's own help and version flags, which would mount nothing either, so
// no mount option is taken away. The value after "-o" is never a flag, and
// "--" ends the flags as it does for libfuse.
std::optional<int> answerOwnFlags(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a == "-o") {
      ++i;
    } else if (a == "-h" || a == "--help") {
      std::fputs(vorncli::help::kUsage, stdout);
      return 0;
    } else if (a == "-V" || a == "--version") {
      std::printf("vorncli %s\n", vorn::kVersion);
      return 0;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  tovel::TuneHeapForLargeBuffers();
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("vorncli");
  if (auto status = answerOwnFlags(args)) return *status;

  const vorn::Config& config = vorn::InitConfig();
  tovel::trace::SetPatternFromEnv();
  vorncli::Paths paths = vorncli::StartUp(config);
  vorncli::Settings settings = vorncli::ReadSettings();
  int status = vorncli::MainFlow(paths, settings, args);
  // The mount thread and threads of abandoned connections may still run: end
  // without running destructors under their feet.
  std::fflush(nullptr);
  _exit(status);
}
