#include <cstdio>

#include "vornctl/commands.h"

namespace vornctl {

int RunStatus(const std::vector<std::string>& args) {
  std::fprintf(stderr, "vornctl status: not built yet\n");
  return 1;
}

}  // namespace vornctl
