// Opens the backend that a server's settings name: the one place that knows
// every backend, above them all.
#pragma once

#include <memory>
#include <string>

#include "tovellib/error.h"
#include "vornsrv/backend.h"

namespace vornsrv {

// Opens the backend the settings name, for the data directory (which holds
// the TLS keys and, for SQLite, the database). Makes the tables when they are
// missing. A backend that cannot be reached is an error naming it.
tovel::Result<std::shared_ptr<Backend>> OpenBackend(const std::string& dataDir, const StoreSettings& settings);

}  // namespace vornsrv
