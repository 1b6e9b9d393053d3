// The SQLite engine behind Store: one database file in WAL mode, one
// connection per Store object (connection.h) shared by its parts
// (accounts.h, tree.h, blocks.h, replies.h), writers serialised by a
// process-wide mutex so that they never wait in SQLite's busy loop. Block
// data goes to segment files beside the database (block_segments.h), written
// once; the database holds their index. Blocks of a database made before
// that stay inside it (column data) and are read from there until
// overwritten or removed. A full disk still lets removals through (space.h).
#pragma once

#include <memory>

#include "tovellib/error.h"
#include "vornsrv/sqlite/shared.h"
#include "vornsrv/store.h"

namespace vornsrv {

// Opens a connection to the database (creating the file and its tables).
tovel::Result<std::unique_ptr<Store>> OpenSqliteStore(std::shared_ptr<SqliteShared> shared);

}  // namespace vornsrv
