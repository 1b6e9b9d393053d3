// The node tree of each account and the nodes' extended attributes in
// SQLite.
#pragma once

#include <cstdint>
#include <memory>

#include "vornsrv/sqlite/connection.h"

namespace vornsrv::sqlite {

// The tree part of a Store over the connection, which outlives it.
std::unique_ptr<TreeStore> NewTree(Connection& c);

}  // namespace vornsrv::sqlite
