// The entry module's start-up step: the mount point and the local file paths,
// fixed once before the main flow begins.
#pragma once

#include <string>

#include "vornlib/config.h"

namespace vorncli {

struct Paths {
  std::string mountpoint;  // HomeDir/vorncloud, created 0744 when missing
  std::string keyPath;     // WorkDir joined with VORNCLI_KEY
  std::string cachePath;   // WorkDir joined with VORNCLI_CACHE
};

Paths StartUp(const vorn::Config& config);

}  // namespace vorncli
