// The SQLite engine behind Store: one database file in WAL mode, one
// connection per Store object, writers serialised by a process-wide mutex so
// that they never wait in SQLite's busy loop.
//
// A full disk must not stop removals, which also need room (in the WAL, and
// in the database file when the WAL is checkpointed). So changes that add
// data are refused (kRefuseNoSpace) while they would leave less than a
// headroom free on the data directory's disk; a reserve file of the same
// size is released when the disk fills all the same (another program), the
// WAL is then checkpointed and truncated, and a removal that failed for
// space is tried once more. The reserve is made again once there is room.
#pragma once

#include <atomic>
#include <chrono>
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

  // Disk space, decided when the first Store opens (under writeMutex).
  bool spaceKnown = false;
  uint64_t headroom = 0;  // bytes; 0 for a database without a directory (":memory:")
  std::mutex reserveMutex;
  bool reserveHeld = false;
  std::chrono::steady_clock::time_point reserveTried{};
};

// The reserve file of a database, beside it.
inline std::string ReservePath(const std::string& dbPath) { return dbPath + ".reserve"; }

// Opens a connection to the database (creating the file and its tables).
tovel::Result<std::unique_ptr<Store>> OpenSqliteStore(std::shared_ptr<SqliteShared> shared);

}  // namespace vornsrv
