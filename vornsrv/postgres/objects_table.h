// Block data kept in PostgreSQL itself, for a deployment without RADOS: the
// objects are rows of object_data (obj, pos, data), one row per write keyed
// by where it starts. It runs on the connection of the Store it serves, so
// an object write is part of the open transaction and commits or rolls back
// with the index that names it.
#pragma once

#include <memory>

#include "vornsrv/object_store.h"
#include "vornsrv/postgres/session.h"

namespace vornsrv::postgres {

// Objects named "b<hex id>" (blocks.h) in the tables of session's database.
std::unique_ptr<ObjectStore> OpenTableObjects(Session& session);

}  // namespace vornsrv::postgres
