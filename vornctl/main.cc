// vornctl: asks a user's running vorncli about its state, and carries the
// account's content key to another device.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/version.h"
#include "vornctl/commands.h"
#include "vornctl/help.h"

namespace {

bool isHelp(std::string_view a) { return a == "-h" || a == "--help"; }

// Help of a command asked anywhere among its arguments, before "--".
bool asksHelp(const std::vector<std::string>& args) {
  // Arguments after "--" are operands: in "key export -- -h" the loop stops before it reaches -h.
  for (const auto& a : args) {
    if (a == "--") return false;
    if (isHelp(a)) return true;
  }
  return false;
}

struct Command {
  std::string_view name;
  const char* help;
  int (*run)(const std::vector<std::string>& args);
};

// main looks commands up here, so a new one needs its name, help text and function in a new row.
constexpr Command kCommands[] = {
    {"status", vornctl::help::kStatusHelp, vornctl::RunStatus},
    {"key", vornctl::help::kKeyHelp, vornctl::RunKey},
};

}  // namespace

int main(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and the range stays empty instead of starting
  // past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) {
    std::fputs(vornctl::help::kUsage, stderr);
    return 2;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (isHelp(command) || command == "help") {
    std::fputs(vornctl::help::kUsage, stdout);
    return 0;
  }
  if (command == "-V" || command == "--version") {
    std::printf("vornctl %s\n", vorn::kVersion);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.name != command) continue;
    // Help wins over running, so "status --bogus --help" prints the help and returns 0 instead of
    // rejecting --bogus.
    if (asksHelp(args)) {
      std::fputs(c.help, stdout);
      return 0;
    }
    return c.run(args);
  }
  std::fprintf(stderr, "vornctl: unknown command %s (see vornctl --help)\n", command.c_str());
  return 2;
}
