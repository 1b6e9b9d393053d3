// The SQLite engine behind Store: one database file in WAL mode, one
// connection per Store object, writers serialised by a process-wide mutex so
// that they never wait in SQLite's busy loop.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vornsrv/store.h"

namespace vornsrv {

// What all Store objects of one database share.
struct SqliteShared {
  explicit SqliteShared(std::string dbPath) : path(std::move(dbPath)) {}
  std::string path;
  std::mutex writeMutex;
};

// Opens a connection to the database (creating the file and its tables).
tovel::Result<std::unique_ptr<Store>> OpenSqliteStore(std::shared_ptr<SqliteShared> shared);

}  // namespace vornsrv
