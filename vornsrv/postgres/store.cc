#include "vornsrv/postgres/store.h"

#include "vornsrv/postgres/objects_table.h"

namespace vornsrv::postgres {

PgStore::PgStore(std::unique_ptr<Conn> conn, std::shared_ptr<ObjectBackend> objects)
    : objectBackend_(std::move(objects)),
      session_(std::move(conn)),
      replies_(session_),
      blocks_(session_, objectBackend_ ? objectBackend_->Open() : OpenTableObjects(session_), &replies_),
      accounts_(session_),
      tree_(session_, blocks_, replies_) {}

PgStore::PgStore(std::shared_ptr<ConnPool> pool, std::shared_ptr<ObjectBackend> objects)
    : objectBackend_(std::move(objects)),
      session_(std::move(pool)),
      replies_(session_),
      blocks_(session_, objectBackend_ ? objectBackend_->Open() : OpenTableObjects(session_), &replies_),
      accounts_(session_),
      tree_(session_, blocks_, replies_) {}

}  // namespace vornsrv::postgres
