/*
 * Chooses the storage backend from the store setting: empty or "sqlite" opens the database in the
 * data directory, a PostgreSQL URI goes to OpenPostgresBackend, and other values are refused with
 * an error.
 */
#include "vornsrv/open_backend.h"

#include <algorithm>
#include <cctype>

#include "vornsrv/postgres/backend.h"
#include "vornsrv/sqlite/backend.h"

namespace vornsrv {

tovel::Result<std::shared_ptr<Backend>> OpenBackend(const std::string& dataDir, const StoreSettings& settings) {
  const std::string& store = settings.store;
  if (store.empty() || store == "sqlite") {
    // SQLite keeps block data beside its database, nowhere else.
    if (!settings.blocks.empty())
      return tovel::Fail("blocks setting \"" + settings.blocks + "\" needs a PostgreSQL store");
    if (dataDir.empty()) return tovel::Fail("no data directory");
    return std::make_shared<SqliteBackend>(SqliteBackend::DatabasePath(dataDir));
  }
  if (store.starts_with("postgresql://") || store.starts_with("postgres://")) {
    return OpenPostgresBackend(settings);
  }
  // Only a URI's scheme is shown: the rest may hold a password.
  auto colon = store.find(':');
  std::string scheme = colon == std::string::npos ? "" : store.substr(0, colon);
  bool plain = !scheme.empty() && scheme.size() <= 16 && std::ranges::all_of(scheme, [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
  });
  if (plain)
    return tovel::Fail("store setting: unknown scheme \"" + scheme + ":\" (use \"sqlite\" or a postgresql:// URI)");
  return tovel::Fail("store setting: neither \"sqlite\" nor a postgresql:// URI");
}

}  // namespace vornsrv
