// The settings of a server command: options of the command line over the
// data directory's vornsrv.conf, a small "key = value" file whose keys are
// the options' names without "--". It holds the backend settings, which every
// command takes, and those of serve's listener (serve_settings.h), which only
// serve applies. A password is never a setting: it
// comes from the file named by store-password-file or from the environment,
// so that it shows neither in the process list nor in the data directory.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tovellib/error.h"
#include "vornsrv/backend.h"

namespace vornsrv {

inline constexpr char kConfigFile[] = "vornsrv.conf";

// The settings' names: options (after "--") and keys of vornsrv.conf.
inline constexpr std::array<const char*, 6> kSettingNames = {"store",     "blocks",    "store-password-file",
                                                             "ceph-conf", "ceph-user", "db-connections"};

// Sets the named setting; false for a name that is not one.
bool SetSetting(StoreSettings& s, std::string_view name, std::string value);

// Checks one value on its own: store is empty, "sqlite" or a PostgreSQL URI
// without a password; blocks is empty or rados:POOL[/NAMESPACE];
// db-connections is empty or a whole number from 1 to kMaxDbConnections. The message
// says what is wrong and, for a password, where it goes instead.
tovel::Result<void> CheckSetting(std::string_view name, std::string_view value);

// True when the URI carries a password (user:password@ or a password
// parameter), which is refused.
bool UrlHasPassword(std::string_view url);

// Settings of serve's listener by name (kServeSettingNames), each value checked.
using ServeSettings = std::map<std::string, std::string, std::less<>>;

// What vornsrv.conf, or the flags, set.
struct Configuration {
  StoreSettings store;
  ServeSettings serve;
};

// Parses the text of a settings file; errors name path and the line.
tovel::Result<Configuration> ParseConfig(std::string_view text, const std::string& path);

// DIR/vornsrv.conf: nothing set when there is none. Refused when someone
// other than its owner may write it, or when its owner is neither this user
// nor root.
tovel::Result<Configuration> ReadConfig(const std::string& dir);

// Writes DIR/vornsrv.conf (mode 0600), replacing any; the backend settings set only.
tovel::Result<void> WriteConfig(const std::string& dir, const StoreSettings& s);

// The settings of flags over those of the file, one by one.
StoreSettings Merge(const StoreSettings& flags, const StoreSettings& file);

// The settings a command runs with: DIR's file under the flags (each flag
// checked with CheckSetting or CheckServeSetting), and RADOS blocks only with
// a PostgreSQL store.
tovel::Result<Configuration> LoadSettings(const std::string& dir, const Configuration& flags);

// True when any setting is set.
bool AnySet(const StoreSettings& s);

}  // namespace vornsrv
