/*
 * Derives the local paths from the configuration and reads the client's other settings, ending the
 * program at the first one that cannot be read.
 */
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
  // Shifting left by 20 turns MiB into bytes: a setting of 64 gives 67108864.
  auto mib = [](tovel::Result<uint64_t> setting) -> size_t {
    if (!setting) VFATAL("{}", setting.error().msg);
    return static_cast<size_t>(*setting) << 20;
  };
  filesys::FileSysOptions files;
  // This limit counts blocks, not bytes, so the division drops any partial block.
  files.readCacheBlocks = mib(vorn::VORNCliReadCacheMiB()) / filesys::kBlockSize;
  files.pushWindowBytes = mib(vorn::VORNCliPushWindowMiB());
  files.pushTotalBytes = mib(vorn::VORNCliPushTotalMiB());
  return Settings{*wait, *ttl, std::move(files)};
}

}  // namespace vorncli
