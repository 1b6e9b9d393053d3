// The tables of the SQLite engine and their migrations.
#pragma once

#include "tovellib/error.h"
#include "vornsrv/sqlite/connection.h"

namespace vornsrv::sqlite {

// Sets the connection's pragmas, decides the disk headroom (once per
// process and database), makes the tables that are missing and brings a
// database of an older version up to date.
tovel::Result<void> PrepareDatabase(Connection& c);

}  // namespace vornsrv::sqlite
