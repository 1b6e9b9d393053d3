// The tables of the PostgreSQL backend, made when missing. Every text the
// client sends (emails, nicknames, labels, node and attribute names) is kept
// as bytea: stored byte for byte whatever its encoding, and ordered by its
// bytes, as the embedded engine orders them.
#pragma once

#include "vornsrv/postgres/pg.h"

namespace vornsrv::postgres {

// The schema version this build makes and reads.
constexpr int kPgSchemaVersion = 1;

// Makes the tables that are missing, in one transaction under an advisory
// lock, so that frontends starting at once neither race nor fail; a database
// made by a newer build (a higher version) is refused.
DbOut<void> MakeSchema(Conn& c);

}  // namespace vornsrv::postgres
