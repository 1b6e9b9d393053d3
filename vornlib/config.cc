/*
 * Turns environment variables into the directories, names, addresses and limits of the program.
 * The string settings accept whatever is set; the numeric ones go through WholeNumber, which
 * returns an error for the caller to report. The directory functions instead end the process when
 * a directory they need cannot be made. Join and Clean build paths as text alone, without asking
 * the file system. Only InitConfig keeps its result; the settings are read anew on each call.
 */
#include "vornlib/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "tovellib/log.h"

#ifndef VORN_DEFAULT_HOST
#error "VORN_DEFAULT_HOST must be defined by the build"
#endif

namespace vorn {
namespace {

// The work directory's name in the home directory.
constexpr std::string_view kWorkDirName = ".vorn";

// The variable's value when it is set (empty included), else the fallback.
std::string EnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

// A setting in whole units (named by unit) from min to max: its default when
// unset, an error naming the variable for anything else that is not such a
// number.
tovel::Result<uint64_t> WholeNumber(const char* name, std::string_view unit, uint64_t fallback, uint64_t min,
                                    uint64_t max) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  const std::string_view text = value;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // from_chars takes no plus sign or leading space, no minus for an unsigned type, and stops at
  // the first character that is no digit, so "-1", " 5" and "5s" all end here, as does a number
  // too large for uint64_t.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || n < min || n > max) {
    return tovel::Fail(fmt::format("{}: want whole {} from {} to {}, got \"{}\"", name, unit, min, max, text));
  }
  return n;
}

// A setting in whole seconds from 0 to max.
tovel::Result<std::chrono::seconds> WholeSeconds(const char* name, std::chrono::seconds fallback,
                                                 std::chrono::seconds max) {
  auto n = WholeNumber(name, "seconds", static_cast<uint64_t>(fallback.count()), 0,
                       static_cast<uint64_t>(max.count()));
  if (!n) return std::unexpected(n.error());
  return std::chrono::seconds(static_cast<int64_t>(*n));
}

}  // namespace

const Config& InitConfig() {
  // A static local is initialised once, even with several threads calling; a later change of HOME
  // does not reach it.
  static const Config config = [] {
    Config c;
    c.HomeDir = getHomeDir();
    c.WorkDir = getWorkDir(c.HomeDir);
    return c;
  }();
  return config;
}

std::string getHomeDir() {
  const char* home = std::getenv("HOME");
  // VFATAL must not return, since the next line would build a string from a null pointer.
  if (home == nullptr || *home == '\0') VFATAL("$HOME is not defined");
  return home;
}

std::string getWorkDir(std::string_view homeDir) {
  std::string path = Join(homeDir, kWorkDirName);
  struct stat st;
  // lstat does not follow a symbolic link, so a linked work directory is no directory to the check
  // below and keeps its mode.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && ::mkdir(path.c_str(), 0700) != 0) VFATAL("mkdir {}: {}", path, std::strerror(errno));
    return path;
  }
  // It holds the key file and the status socket: only the user may look in.
  if (S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
    // 0755 shares 055 with 077 and becomes 0700; 0500 shares nothing with it and is left alone.
    if (::chmod(path.c_str(), st.st_mode & 0700) == 0) {
      VLOG("{}: mode {:04o} narrowed to {:04o}", path, st.st_mode & 07777, st.st_mode & 0700);
    } else {
      VLOG("{}: mode {:04o} cannot be narrowed: {}", path, st.st_mode & 07777, std::strerror(errno));
    }
  }
  return path;
}

std::string getMountpoint(std::string_view homeDir) { return ensureDir(homeDir, "vorncloud"); }

std::string StatusSocketPath(std::string_view homeDir) { return Join(Join(homeDir, kWorkDirName), "status.sock"); }

std::string ensureDir(std::string_view base, std::string_view name) {
  std::string path = Join(base, name);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (::mkdir(path.c_str(), 0744) != 0) VFATAL("mkdir {}: {}", path, std::strerror(errno));
  }
  return path;
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, where Clean would give ".".
  if (a.empty() && b.empty()) return "";
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined.append(a);
  // No slash after an empty a, or Join("", "x") would become the rooted "/x".
  if (!joined.empty()) joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch before has taken a "." that ends the path, so reading path[r + 1] stayed in
      // range.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element: with "a/b" in out, w moves from 2 to the slash at 1 and out
        // becomes "a"; from "/a" the stop at dotdot keeps the root.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Later ".." elements cannot remove this one: "../.." stays whole, with dotdot at 2 and
        // then 5. A rooted path skips this branch, so "/.." becomes "/".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string_view DefaultHost() { return VORN_DEFAULT_HOST; }

std::string VORNSrvHost() { return EnvOr("VORNSRV_HOST", DefaultHost()); }

std::string VORNSrvPort() { return EnvOr("VORNSRV_PORT", "9443"); }

std::string VORNSrvName() {
  const char* name = std::getenv("VORNSRV_NAME");
  return name != nullptr ? std::string(name) : VORNSrvHost();
}

std::string VORNSrvAddr(std::string_view host) { return fmt::format("{}:{}", host, VORNSrvPort()); }

std::string VORNCliKey() { return EnvOr("VORNCLI_KEY", "vorn.key"); }

std::string VORNCliCache() { return EnvOr("VORNCLI_CACHE", "vorn.cache"); }

tovel::Result<std::chrono::seconds> VORNCliReconnectWait() {
  return WholeSeconds("VORNCLI_RECONNECT_WAIT", kDefaultReconnectWait, kMaxReconnectWait);
}

tovel::Result<std::chrono::seconds> VORNCliAttrTtl() {
  return WholeSeconds("VORNCLI_ATTR_TTL", kDefaultAttrTtl, kMaxAttrTtl);
}

tovel::Result<uint64_t> VORNCliReadCacheMiB() {
  // The minimum of 1 refuses 0, which the settings in seconds accept.
  return WholeNumber("VORNCLI_READ_CACHE", "MiB", kDefaultReadCacheMiB, 1, kMaxReadCacheMiB);
}

tovel::Result<uint64_t> VORNCliPushWindowMiB() {
  return WholeNumber("VORNCLI_PUSH_WINDOW", "MiB", kDefaultPushWindowMiB, 1, kMaxPushMiB);
}

tovel::Result<uint64_t> VORNCliPushTotalMiB() {
  return WholeNumber("VORNCLI_PUSH_TOTAL", "MiB", kDefaultPushTotalMiB, 1, kMaxPushMiB);
}

}  // namespace vorn
