// The settings of serve's listener: options of serve (after "--") and keys of
// vornsrv.conf, each a line of text until it is applied to ServerOptions.
#pragma once

#include <array>
#include <string_view>

#include "tovellib/error.h"
#include "vornsrv/server.h"

namespace vornsrv {

inline constexpr std::array<const char*, 7> kServeSettingNames = {
    "trusted-proxies", "signin-timeout",  "idle-timeout", "write-timeout", "max-signing-in",
    "max-signing-in-per-address", "max-per-account"};

bool IsServeSetting(std::string_view name);

// Sets the named setting of opts from its text. The error says what the
// value takes ("takes a number of seconds"), without the setting's name.
tovel::Result<void> ApplyServeSetting(ServerOptions& opts, std::string_view name, std::string_view value);

// Checks a value on its own (ApplyServeSetting on scratch options).
tovel::Result<void> CheckServeSetting(std::string_view name, std::string_view value);

}  // namespace vornsrv
