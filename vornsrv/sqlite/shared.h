// What the Store objects of one SQLite database share in a process, and
// where the database's files beside it are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "vornsrv/sqlite/block_segments.h"

namespace vornsrv {

// What all Store objects of one database share. Locks nest in this order:
// writeMutex, segmentUse, syncMutex.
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
  // Per file, the segments written to since the last sync that covered them
  // (registered with the commit number, under syncMutex); and whether a
  // segment file was made since the directory was last synced.
  std::unordered_map<uint64_t, std::set<uint64_t>> unsyncedSegments;
  bool segmentDirUnsynced = false;

  // Block data, for a database in a directory; nothing keeps blocks inside
  // the database (":memory:"). Set when the first Store opens; readers of
  // segment files hold segmentUse shared, removers hold it exclusive, so
  // that no file goes while a read that found it in the index still uses it.
  std::unique_ptr<SegmentDir> segments;
  bool segmentsRecovered = false;
  std::shared_mutex segmentUse;

  // Disk space, decided when the first Store opens (under writeMutex).
  bool spaceKnown = false;
  uint64_t headroom = 0;  // bytes; 0 for a database without a directory (":memory:")
  std::mutex reserveMutex;
  bool reserveHeld = false;
  std::chrono::steady_clock::time_point reserveTried{};
};

// A database kept in a file of a directory (not ":memory:" or a URI).
inline bool InDirectory(const std::string& dbPath) {
  return !dbPath.empty() && dbPath != ":memory:" && dbPath.rfind("file:", 0) != 0;
}
// The reserve file of a database, beside it.
inline std::string ReservePath(const std::string& dbPath) { return dbPath + ".reserve"; }
// The directory of a database's segment files, beside it.
inline std::string SegmentDirPath(const std::string& dbPath) { return dbPath + ".blocks"; }

}  // namespace vornsrv
