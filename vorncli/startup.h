// The entry module's start-up step: the mount point and the local file paths,
// fixed once before the main flow begins.
#pragma once

#include <chrono>
#include <string>

#include "vorncli/filesys/filesys.h"
#include "vornlib/config.h"

namespace vorncli {

struct Paths {
  std::string mountpoint;  // HomeDir/vorncloud, created 0744 when missing
  std::string keyPath;     // WorkDir joined with VORNCLI_KEY
  std::string cachePath;   // WorkDir joined with VORNCLI_CACHE
};

Paths StartUp(const vorn::Config& config);

// The client's settings besides the paths, read once at start.
struct Settings {
  std::chrono::seconds reconnectWait;  // VORNCLI_RECONNECT_WAIT
  std::chrono::seconds attrTtl;        // VORNCLI_ATTR_TTL
  filesys::FileSysOptions files;       // VORNCLI_READ_CACHE, VORNCLI_PUSH_WINDOW, VORNCLI_PUSH_TOTAL
};

// Fatal (one line, status 1) on a setting that cannot be read.
Settings ReadSettings();

}  // namespace vorncli
