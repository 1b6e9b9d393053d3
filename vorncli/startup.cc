#include "vorncli/startup.h"

#include "tovellib/log.h"

namespace vorncli {

Paths StartUp(const vorn::Config& config) {
  Paths p;
  p.mountpoint = vorn::getMountpoint(config.HomeDir);
  p.keyPath = vorn::Join(config.WorkDir, vorn::VORNCliKey());
  p.cachePath = vorn::Join(config.WorkDir, vorn::VORNCliCache());
  return p;
}

Settings ReadSettings() {
  auto wait = vorn::VORNCliReconnectWait();
  if (!wait) VFATAL("{}", wait.error().msg);
  auto ttl = vorn::VORNCliAttrTtl();
  if (!ttl) VFATAL("{}", ttl.error().msg);
  return Settings{*wait, *ttl};
}

}  // namespace vorncli
