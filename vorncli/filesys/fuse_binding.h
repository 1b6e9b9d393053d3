// FuseHost: serves a FileSys through libfuse's high-level, path-based API.
// fuse_binding.cc is the only file that includes <fuse.h>.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vorncli/filesys/filesys.h"

struct fuse;

namespace vorncli::filesys {

class FuseHost {
 public:
  // Borrows fs for the host's lifetime and makes it see the owner of each request.
  explicit FuseHost(FileSys& fs);
  // Unmounts if still mounted and takes the request-owner callback back from
  // fs. Destroy the host only after Mount has returned.
  ~FuseHost();
  FuseHost(const FuseHost&) = delete;
  FuseHost& operator=(const FuseHost&) = delete;

  // Asks for directory listings that carry each entry's attributes. libfuse 2's
  // high-level API has no readdirplus request: its directory filler already
  // takes the attributes of every entry, and Readdir always hands them over,
  // so this only records the wish.
  void EnableReaddirPlus();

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
  bool readdirPlus_ = false;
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
