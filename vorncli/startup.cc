#include "vorncli/startup.h"

namespace vorncli {

Paths StartUp(const vorn::Config& config) {
  Paths p;
  p.mountpoint = vorn::getMountpoint(config.HomeDir);
  p.keyPath = vorn::Join(config.WorkDir, vorn::VORNCliKey());
  p.cachePath = vorn::Join(config.WorkDir, vorn::VORNCliCache());
  return p;
}

}  // namespace vorncli
