// The commands of vornctl, one entry point each. args are the arguments after
// the command's name; the result is the process's exit status.
#pragma once

#include <string>
#include <vector>

namespace vornctl {

int RunStatus(const std::vector<std::string>& args);  // vornctl status ...
int RunKey(const std::vector<std::string>& args);     // vornctl key export|import ...

}  // namespace vornctl
