// The receiving side of a copy into the PostgreSQL backend (vornsrv
// migrate): rows upserted with their ids kept, block data written through the
// backend's own object path, so that the copy reads exactly as what the
// backend stores itself.
#pragma once

#include <memory>

#include "tovellib/error.h"
#include "vornsrv/backend.h"
#include "vornsrv/store_import.h"

namespace vornsrv {

// Opens the PostgreSQL backend settings name (with its block data where
// settings.blocks says, tables made when missing) as the target of a copy.
tovel::Result<std::unique_ptr<StoreImport>> OpenPostgresImport(const StoreSettings& settings);

}  // namespace vornsrv
