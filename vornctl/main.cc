// vornctl: asks a user's running vorncli about its state, and carries the
// account's content key to another device.
#include <cstdio>
#include <string>
#include <vector>

#include "vornctl/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: vornctl status [--json] [--wait] | vornctl key export|import FILE\n");
    return 2;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "status") return vornctl::RunStatus(args);
  if (command == "key") return vornctl::RunKey(args);
  std::fprintf(stderr, "vornctl: unknown command %s\n", command.c_str());
  return 2;
}
