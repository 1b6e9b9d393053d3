// vornsrv migrate as a command: DIR's SQLite store copied into the
// PostgreSQL backend the settings name, then verified.
#pragma once

#include <functional>
#include <string>

#include "tovellib/error.h"
#include "vornsrv/backend.h"

namespace vornsrv::migrate {

// Files between two progress lines of the command.
constexpr uint64_t kProgressEvery = 1000;

// Copies and verifies; print takes the progress lines and the summary line.
tovel::Result<void> RunCommand(const std::string& dataDir, const StoreSettings& target,
                               const std::function<void(const std::string&)>& print);

}  // namespace vornsrv::migrate
