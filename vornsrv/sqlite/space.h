// Disk room for the SQLite engine. A full disk must not stop removals, which
// also need room (in the WAL, and in the database file when the WAL is
// checkpointed; a removed segment file gives its room back at once). So
// changes that add data are refused (refusal::kNoSpace) while they would leave
// less than a headroom free on the data directory's disk; a reserve file of
// the same size is released when the disk fills all the same (another
// program), the WAL is then checkpointed and truncated (Connection, after
// the failed change), and a removal that failed for space is tried once
// more. The reserve is made again once there
// is room.
#pragma once

#include <cstdint>

#include "vornsrv/sqlite/connection.h"

namespace vornsrv::sqlite {

// Sizes the headroom after the data directory's disk, makes the reserve and
// names the segment directory; once per database and process, under the
// writer lock.
void DecideSpace(SqliteShared& shared);

// The most the WAL may grow between checkpoints.
uint64_t WalLimit(const SqliteShared& shared);

// Called inside a write transaction that adds about pages pages of data
// and fileBytes bytes to segment files: refused when the disk would keep
// less than the headroom free.
Out<void> Room(Connection& c, uint64_t pages, uint64_t fileBytes = 0);

// The room left for new data on the data directory's disk.
Out<Space> DiskSpace(Connection& c);

}  // namespace vornsrv::sqlite
