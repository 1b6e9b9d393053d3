/*
 * Gives a test a file system of a chosen size that it can fill up, mounted on a fresh directory
 * and taken away with the object.
 */
#include "vornsrv/testing/tmpfs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vornsrv::testing {

Tmpfs::Tmpfs(uint64_t bytes) {
  char tmpl[] = "/tmp/vornsrv-tmpfs-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  path_ = tmpl;
  std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
  mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
}

Tmpfs::~Tmpfs() {
  if (path_.empty()) return;
  // Detaching works even while files are open, and must precede the removal because a mount point
  // cannot be removed.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

uint64_t Tmpfs::Fill(const std::string& path) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<char> chunk(64 * 1024, 'f');
  uint64_t total = 0;
  // Any failed write halves the size, from 65536 down to 1 and then 0, so the loop ends after 17
  // failures.
  for (size_t size = chunk.size(); size > 0;) {
    ssize_t n = ::write(fd, chunk.data(), size);
    if (n > 0) total += static_cast<uint64_t>(n);
    else size /= 2;  // the last pages, smaller and smaller
  }
  ::close(fd);
  return total;
}

}  // namespace vornsrv::testing
