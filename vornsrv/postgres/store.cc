/*
 * Builds the store's parts over one session, made from a single connection or from a pool, and
 * takes a connection for each call. The session is declared before the parts that are given it, so
 * it is built first and destroyed last of them.
 */
#include "vornsrv/postgres/store.h"

#include "vornsrv/postgres/objects_table.h"

namespace vornsrv::postgres {

PgParts::PgParts(std::unique_ptr<Conn> conn, std::shared_ptr<ObjectBackend> objects)
    : objectBackend(std::move(objects)),
      session(std::move(conn)),
      replies(session),
      blocks(session, objectBackend ? objectBackend->Open() : OpenTableObjects(session), &replies),
      accounts(session),
      tree(session, blocks, replies) {}

PgParts::PgParts(std::shared_ptr<ConnPool> pool, std::shared_ptr<ObjectBackend> objects)
    : objectBackend(std::move(objects)),
      session(std::move(pool)),
      replies(session),
      blocks(session, objectBackend ? objectBackend->Open() : OpenTableObjects(session), &replies),
      accounts(session),
      tree(session, blocks, replies) {}

Code PgStore::Enter() {
  auto held = session.Hold();
  if (!held) return held.error();
  // A nested call adds a hold of its own, and Leave drops the newest one. A refused hold adds
  // nothing.
  held_.push_back(std::move(*held));
  return kOk;
}

}  // namespace vornsrv::postgres
