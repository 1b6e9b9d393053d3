// The blocks of files in SQLite: an index row per block (file_blocks) with
// the data in segment files beside the database (block_segments.h), written
// once and compacted when a file's segments hold too many dead bytes. Blocks
// of a database made before segments existed, and those of a database
// without a directory (":memory:"), are kept inside the database (column
// data) and read from there until overwritten or removed.
#pragma once

#include <cstdint>
#include <memory>

#include "tovellib/error.h"
#include "vornsrv/sqlite/connection.h"

namespace vornsrv::sqlite {

// The block part of a Store over the connection, which outlives it.
std::unique_ptr<BlockStore> NewBlocks(Connection& c);

// Inside the tree's transaction that removes a file: drops its blocks and
// segments (their files go after the commit); answers the bytes they took.
Out<int64_t> DropBlocks(Connection& c, uint64_t inode);

// Once per process and database: makes the segment directory and cuts
// what an interrupted change left in it (block_segments.h).
tovel::Result<void> RecoverSegments(Connection& c);

}  // namespace vornsrv::sqlite
