// The SQLite engine behind Store: one database file in WAL mode, one
// connection per Store object, writers serialised by a process-wide mutex so
// that they never wait in SQLite's busy loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "vornsrv/store.h"

namespace vornsrv {

// What all Store objects of one database share.
struct SqliteShared {
  explicit SqliteShared(std::string dbPath) : path(std::move(dbPath)) {}
  std::string path;
  std::mutex writeMutex;
  // Commits made through this process, numbered; how many of them the last
  // successful sync covered; and, per file, the number of the last commit
  // that changed its blocks (entries at or below synced are dropped). A sync
  // for a file whose blocks are all covered already is skipped; the first
  // sync of a process is never skipped, so that it also covers what an
  // earlier process left unsynced.
  std::atomic<uint64_t> commits{0};
  std::mutex syncMutex;
  uint64_t synced = 0;
  bool everSynced = false;
  std::unordered_map<uint64_t, uint64_t> lastDataCommit;
};

// Opens a connection to the database (creating the file and its tables).
tovel::Result<std::unique_ptr<Store>> OpenSqliteStore(std::shared_ptr<SqliteShared> shared);

}  // namespace vornsrv
