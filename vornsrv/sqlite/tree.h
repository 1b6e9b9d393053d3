// The node tree of each account and the nodes' extended attributes in
// SQLite.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "vornsrv/sqlite/connection.h"

namespace vornsrv::sqlite {

// The tree part of a Store over the connection, which outlives it.
std::unique_ptr<TreeStore> NewTree(Connection& c);

// For the other parts, inside their transactions:
// adds a node (the root of a new account has parent 0) with a new file identifier.
Out<uint64_t> InsertNode(Connection& c, uint64_t acc, uint64_t parent, std::string_view name, uint32_t mode, Time t);
// The attributes of the account's node; kENOENT when it has no such node.
Out<Attr> LoadAttr(Connection& c, uint64_t acc, uint64_t inode);
// The same for a node that must not be a directory (kEISDIR).
Out<Attr> LoadFile(Connection& c, uint64_t acc, uint64_t inode);

}  // namespace vornsrv::sqlite
