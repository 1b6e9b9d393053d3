#include "vornsrv/sqlite/store.h"

#include "vornsrv/composed_store.h"
#include "vornsrv/sqlite/accounts.h"
#include "vornsrv/sqlite/blocks.h"
#include "vornsrv/sqlite/connection.h"
#include "vornsrv/sqlite/replies.h"
#include "vornsrv/sqlite/schema.h"
#include "vornsrv/sqlite/space.h"
#include "vornsrv/sqlite/tree.h"

namespace vornsrv {
namespace {

// The parts over one connection: a change that spans them (a write charges
// the account, a removal drops the node's blocks) is one transaction of that
// connection.
struct SqliteParts {
  SqliteParts(std::shared_ptr<SqliteShared> shared, std::unique_ptr<sqlite::Db> db)
      : c(std::move(shared), std::move(db)),
        accounts(sqlite::NewAccounts(c)),
        tree(sqlite::NewTree(c)),
        blocks(sqlite::NewBlocks(c)),
        replies(sqlite::NewReplies(c)) {}

  sqlite::Connection c;
  std::unique_ptr<AccountStore> accounts;
  std::unique_ptr<TreeStore> tree;
  std::unique_ptr<BlockStore> blocks;
  std::unique_ptr<ReplyStore> replies;
};

class SqliteStore final : private SqliteParts, public ComposedStore {
 public:
  SqliteStore(std::shared_ptr<SqliteShared> shared, std::unique_ptr<sqlite::Db> db)
      : SqliteParts(std::move(shared), std::move(db)), ComposedStore({*accounts, *tree, *blocks, *replies}) {}

  sqlite::Connection& Connection() { return c; }

  Out<Space> DiskSpace() override { return sqlite::DiskSpace(c); }
};

}  // namespace

tovel::Result<std::unique_ptr<Store>> OpenSqliteStore(std::shared_ptr<SqliteShared> shared) {
  // A Store is used by one thread at a time (its Connection keeps no lock
  // of its own either): SQLite's own mutexes would only cost.
  auto db = sqlite::Db::Open(shared->path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(db.error());
  auto store = std::make_unique<SqliteStore>(shared, std::move(*db));
  if (auto r = sqlite::PrepareDatabase(store->Connection()); !r)
    return tovel::Fail("database " + shared->path + ": " + r.error().msg);
  if (auto r = sqlite::RecoverSegments(store->Connection()); !r)
    return tovel::Fail("database " + shared->path + ": " + r.error().msg);
  return store;
}

}  // namespace vornsrv
