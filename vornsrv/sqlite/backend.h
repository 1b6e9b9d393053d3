// The embedded backend: the SQLite database vornsrv.db of a data directory
// (block data in segment files beside it).
#pragma once

#include <memory>
#include <string>

#include "vornsrv/backend.h"
#include "vornsrv/sqlite/store.h"

namespace vornsrv {

class SqliteBackend final : public Backend {
 public:
  // The database of a data directory.
  static std::string DatabasePath(const std::string& dataDir) { return dataDir + "/vornsrv.db"; }

  // A backend over the database at dbPath (":memory:" keeps one in memory
  // per Store, for tests that need no files).
  explicit SqliteBackend(std::string dbPath) : shared_(std::make_shared<SqliteShared>(std::move(dbPath))) {}

  // Opens a connection, making the file and its tables when missing.
  tovel::Result<std::unique_ptr<Store>> Open() override { return OpenSqliteStore(shared_); }
  std::string Describe() const override { return "sqlite " + shared_->path; }

  // What the Stores of this backend share (the writer lock, the sync
  // bookkeeping), for tests that look inside.
  const std::shared_ptr<SqliteShared>& Shared() const { return shared_; }

 private:
  std::shared_ptr<SqliteShared> shared_;
};

}  // namespace vornsrv
