// The node rows of the SQLite tree as every part reads and makes them:
// the account part makes an account's root, the block part checks the file
// it writes, the tree part does the rest (tree.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "vornsrv/sqlite/connection.h"

namespace vornsrv::sqlite {

// The columns inode .. btime_ns, xattr_count of a node row from column c on.
Attr ReadAttr(const Stmt& s, int c = 0);

// Inside the caller's transaction:
// adds a node (the root of a new account has parent 0) with a new file identifier.
Out<uint64_t> InsertNode(Connection& c, uint64_t acc, uint64_t parent, std::string_view name, uint32_t mode, Time t);
// The attributes of the account's node; kENOENT when it has no such node.
Out<Attr> LoadAttr(Connection& c, uint64_t acc, uint64_t inode);
// The same for a node that must not be a directory (kEISDIR).
Out<Attr> LoadFile(Connection& c, uint64_t acc, uint64_t inode);

}  // namespace vornsrv::sqlite
