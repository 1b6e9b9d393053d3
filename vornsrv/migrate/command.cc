/*
 * Runs the migration as one command: opens the source, then the target, and passes both to
 * CopyAndVerify, with print as the outlet for its lines.
 */
#include "vornsrv/migrate/command.h"

#include "vornsrv/migrate/migrate.h"
#include "vornsrv/migrate/sqlite_export.h"
#include "vornsrv/postgres/import.h"

namespace vornsrv::migrate {

tovel::Result<void> RunCommand(const std::string& dataDir, const StoreSettings& target,
                               const std::function<void(const std::string&)>& print) {
  auto from = SqliteExport::Open(dataDir);
  if (!from) return std::unexpected(from.error());
  auto to = OpenPostgresImport(target);
  if (!to) return std::unexpected(to.error());
  Options opts;
  opts.progressEvery = kProgressEvery;
  opts.print = print;
  auto done = CopyAndVerify(**from, **to, opts);
  if (!done) return std::unexpected(done.error());
  // The Summary is dropped here, as its line has already gone to print.
  return {};
}

}  // namespace vornsrv::migrate
