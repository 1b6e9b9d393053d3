// The scale-out backend: accounts, the node tree and the block index in
// PostgreSQL, block data in RADOS objects or in PostgreSQL itself.
#pragma once

#include <memory>

#include "tovellib/error.h"
#include "vornsrv/backend.h"

namespace vornsrv {

// Opens the PostgreSQL backend settings.store names (a postgresql:// or
// postgres:// URI), with block data where settings.blocks says; makes the
// tables when they are missing. An unreachable server is an error naming it
// (never its password).
tovel::Result<std::shared_ptr<Backend>> OpenPostgresBackend(const StoreSettings& settings);

}  // namespace vornsrv
