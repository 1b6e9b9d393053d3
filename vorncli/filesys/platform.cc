// The forced unmount of a mount point on each platform.
#include "vorncli/filesys/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace vorncli::filesys::platform {

namespace {

// Runs a helper program by name (no shell), with its output silenced; true
// when it ran and exited with status 0.
bool runQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool ForceUnmountPath(const std::string& mountpoint) {
#ifdef __APPLE__
  if (unmount(mountpoint.c_str(), MNT_FORCE) == 0) return true;
  return runQuietly({"umount", "-f", mountpoint});
#else
  if (geteuid() == 0 && umount2(mountpoint.c_str(), MNT_DETACH) == 0) return true;
  // "--" keeps a mount point that starts with "-" from being read as an option.
  if (runQuietly({"fusermount", "-u", "-z", "--", mountpoint})) return true;
  return runQuietly({"fusermount3", "-u", "-z", "--", mountpoint});
#endif
}

int HoldMountRoot(const std::string& mountpoint) {
#ifdef O_PATH
  return open(mountpoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  (void)mountpoint;
  return -1;
#endif
}

void PokeMountRoot(int fd) {
  if (fd < 0) return;
  (void)faccessat(fd, ".", F_OK, 0);
  close(fd);
}

}  // namespace vorncli::filesys::platform
