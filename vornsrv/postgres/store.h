// The PostgreSQL Store: the account, tree, block and reply parts over one
// session, for one thread. Each call holds a connection (Session::Hold) from
// its start to its end: the session's own, or one borrowed from the
// frontend's pool and given back when the call returns.
#pragma once

#include <memory>
#include <vector>

#include "vornsrv/composed_store.h"
#include "vornsrv/object_store.h"
#include "vornsrv/postgres/accounts.h"
#include "vornsrv/postgres/blocks.h"
#include "vornsrv/postgres/replies.h"
#include "vornsrv/postgres/session.h"
#include "vornsrv/postgres/tree.h"
#include "vornsrv/store.h"

namespace vornsrv::postgres {

// The room DiskSpace reports: PostgreSQL tells nothing of its disks to a
// client (and the block data may live in another cluster altogether), so
// quotas are the bound on such a backend; a client's statfs sees this much.
constexpr uint64_t kReportedSpace = uint64_t{1} << 50;  // 1 PiB

// The parts over one session: a change that spans them is one transaction
// of the session's connection.
struct PgParts {
  PgParts(std::unique_ptr<Conn> conn, std::shared_ptr<ObjectBackend> objects);
  PgParts(std::shared_ptr<ConnPool> pool, std::shared_ptr<ObjectBackend> objects);

  std::shared_ptr<ObjectBackend> objectBackend;  // outlives the handle blocks holds
  Session session;
  PgReplies replies;
  PgBlocks blocks;
  PgAccounts accounts;
  PgTree tree;
};

class PgStore final : private PgParts, public ComposedStore {
 public:
  // objects: the thread's handle on block data in an object store; null to
  // keep block data in the database's own tables.
  PgStore(std::unique_ptr<Conn> conn, std::shared_ptr<ObjectBackend> objects)
      : PgParts(std::move(conn), std::move(objects)), ComposedStore({accounts, tree, blocks, replies}) {}
  // The same, borrowing a connection from pool for each call.
  PgStore(std::shared_ptr<ConnPool> pool, std::shared_ptr<ObjectBackend> objects)
      : PgParts(std::move(pool), std::move(objects)), ComposedStore({accounts, tree, blocks, replies}) {}

  Out<Space> DiskSpace() override { return Space{kReportedSpace, kReportedSpace, kReportedSpace}; }

  Session& Sess() { return session; }
  PgBlocks& Blocks() { return blocks; }

 private:
  // Each call holds a connection from its start to its end;
  // refusal::kUnavailable when none came.
  Code Enter() override;
  void Leave() override { held_.pop_back(); }

  std::vector<Session::Held> held_;  // one per call under way (calls may nest)
};

}  // namespace vornsrv::postgres
