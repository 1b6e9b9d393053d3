// Configuration: home and work directories, server address and local file names.
//
// Everything comes from the environment. For the server and file-name settings a
// variable that is set decides, even when it is empty; HOME must be non-empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tovellib/error.h"

namespace vorn {

// The directories fixed once at start-up.
struct Config {
  std::string HomeDir;  // $HOME
  std::string WorkDir;  // HomeDir/.vorn, created when missing
};

// Computes the configuration on the first call (creating the work directory) and
// returns the same values afterwards. Fatal when HOME is unset or empty or the
// work directory cannot be created. Call it first thing in main.
const Config& InitConfig();

// $HOME; fatal "$HOME is not defined" when it is unset or empty.
std::string getHomeDir();
// homeDir/.vorn, the private work directory: created with mode 0700 when it
// does not exist (fatal when that fails); an existing directory that others
// may enter or read is narrowed to the owner's bits, with one log line.
// Anything else (a plain file, a denied status query) returns the path as it is.
std::string getWorkDir(std::string_view homeDir);
// homeDir/vorncloud by the directory rule.
std::string getMountpoint(std::string_view homeDir);

// The running client's status socket, homeDir/.vorn/status.sock: vorncli
// serves it, vornctl asks it. Only computed, nothing is created.
std::string StatusSocketPath(std::string_view homeDir);

// The directory rule: base joined with name; created with mode 0744 (less the
// umask) only when it does not exist, without parents; fatal when that fails.
// Any other outcome of the status query (a directory, a plain file, a denied
// permission) returns the path as it is.
std::string ensureDir(std::string_view base, std::string_view name);

// Lexical path handling with the rules of Go's path package: Join joins the
// non-empty elements with "/" and cleans the result; Clean collapses "//",
// drops ".", resolves ".." against the element before it, drops a trailing "/".
std::string Join(std::string_view a, std::string_view b);
std::string Clean(std::string_view path);

// The host name compiled in (CMake cache variable VORN_DEFAULT_HOST).
std::string_view DefaultHost();

std::string VORNSrvHost();   // $VORNSRV_HOST, else DefaultHost()
std::string VORNSrvPort();   // $VORNSRV_PORT, else "9443"
std::string VORNSrvName();   // $VORNSRV_NAME, else VORNSrvHost()
std::string VORNSrvAddr(std::string_view host);  // "host:port", nothing checked
std::string VORNCliKey();    // $VORNCLI_KEY, else "vorn.key"
std::string VORNCliCache();  // $VORNCLI_CACHE, else "vorn.cache"

// How long a call on the mounted volume waits for a lost connection to come
// back before it fails. Whole seconds, at most kMaxReconnectWait.
inline constexpr std::chrono::seconds kDefaultReconnectWait{30};
inline constexpr std::chrono::seconds kMaxReconnectWait{365 * 24 * 3600};
// $VORNCLI_RECONNECT_WAIT, else kDefaultReconnectWait; an error for a value
// that is not such a number (the empty string included).
tovel::Result<std::chrono::seconds> VORNCliReconnectWait();

// How long the client trusts what it learnt of names, attributes, listings and
// extended attributes (another device's changes show within this time); 0
// asks the server every time.
inline constexpr std::chrono::seconds kDefaultAttrTtl{5};
inline constexpr std::chrono::seconds kMaxAttrTtl{3600};
// $VORNCLI_ATTR_TTL, else kDefaultAttrTtl; an error for anything but whole
// seconds from 0 to kMaxAttrTtl.
tovel::Result<std::chrono::seconds> VORNCliAttrTtl();

// How much file data the read caches of all open files hold together, in MiB
// (each block counts its 4096 bytes).
inline constexpr uint64_t kDefaultReadCacheMiB = 128;
inline constexpr uint64_t kMaxReadCacheMiB = 65536;
// $VORNCLI_READ_CACHE, else kDefaultReadCacheMiB; an error for anything but
// whole MiB from 1 to kMaxReadCacheMiB.
tovel::Result<uint64_t> VORNCliReadCacheMiB();

// Write-behind: the bytes of pushes one open file may have in flight, and all
// open files together; beyond either, writers wait.
inline constexpr uint64_t kDefaultPushWindowMiB = 8;
// Every push in flight also holds its sealed copy until it is answered: 32
// MiB keep sixteen files written at once within the client's memory bound,
// while one file's two pushes (4 MiB) never meet it.
inline constexpr uint64_t kDefaultPushTotalMiB = 32;
inline constexpr uint64_t kMaxPushMiB = 4096;
// $VORNCLI_PUSH_WINDOW and $VORNCLI_PUSH_TOTAL, else the defaults above; an
// error for anything but whole MiB from 1 to kMaxPushMiB.
tovel::Result<uint64_t> VORNCliPushWindowMiB();
tovel::Result<uint64_t> VORNCliPushTotalMiB();

}  // namespace vorn
