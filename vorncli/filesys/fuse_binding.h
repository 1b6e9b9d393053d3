// FuseHost: serves a FileSys through libfuse's high-level, path-based API.
// fuse_binding.cc is the only file that includes the FUSE headers.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "vorncli/filesys/filesys.h"

struct fuse;

namespace vorncli::filesys {

class FuseHost {
 public:
  // Borrows fs for the host's lifetime and makes it see the owner of each
  // request. cacheTimeout: the client's metadata cache time to live, which
  // bounds how long the kernel keeps names, attributes and absent names
  // (zero: it asks every time).
  FuseHost(FileSys& fs, std::chrono::milliseconds cacheTimeout);
  // Unmounts if still mounted and takes the request-owner callback back from
  // fs. Destroy the host only after Mount has returned.
  ~FuseHost();
  FuseHost(const FuseHost&) = delete;
  FuseHost& operator=(const FuseHost&) = delete;

  FileSys& Fs() { return fs_; }
  std::chrono::milliseconds CacheTimeout() const { return cacheTimeout_; }

  // Mounts and serves until unmounted. argv = program name, mount point, "-f",
  // then the program's own arguments unchanged. Returns 0 after a normal
  // unmount, non-zero when mounting failed (message logged).
  int Mount(const std::vector<std::string>& argv);

  // Makes a running Mount return (leaves the loop and unmounts); safe from any
  // thread; a no-op when not mounted. Called before the mount is up, it makes
  // that Mount return at once after mounting.
  void Unmount();

 private:
  FileSys& fs_;
  const std::chrono::milliseconds cacheTimeout_;
  std::mutex mu_;               // guards the fields below
  struct ::fuse* fuse_ = nullptr;  // the running host, while Mount serves
  std::string mountpoint_;
  bool stop_ = false;           // Unmount was asked
  bool detached_ = false;       // Unmount has taken the mount away
};

// Forced unmount of a mount point (for the connection loop); nothing happens if it is not mounted.
void ForceUnmount(const std::string& mountpoint);

// False (with a reason) when FUSE cannot be used here (no /dev/fuse, no libfuse).
bool FuseAvailable(std::string* why);

}  // namespace vorncli::filesys
