#include <cstdio>

#include "vornctl/commands.h"

namespace vornctl {

int RunKey(const std::vector<std::string>& args) {
  std::fprintf(stderr, "vornctl key: not built yet\n");
  return 1;
}

}  // namespace vornctl
