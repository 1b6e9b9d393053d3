// Where a server keeps its data. The embedded default is one SQLite database
// in the data directory with block data in segment files beside it. The
// scale-out backend keeps accounts, the node tree and the block index in
// PostgreSQL and block data in RADOS objects (or, without RADOS, in
// PostgreSQL too); any number of frontends given the same settings serve the
// same accounts at once, since nothing they must agree on lives in a
// process's memory.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovellib/error.h"
#include "vornsrv/store.h"

namespace vornsrv {

// The backend settings, from --store/--blocks or the data directory's
// vornsrv.conf. Secrets never appear here in the clear from the command line:
// the PostgreSQL password comes from passwordFile or the environment.
struct StoreSettings {
  // "" or "sqlite": vornsrv.db in the data directory.
  // "postgresql://[user@]host[:port]/dbname[?param=value...]": libpq's URI,
  // without a password in it.
  std::string store;
  // "": block data with the metadata (segment files for SQLite, a table for
  // PostgreSQL). "rados:POOL" or "rados:POOL/NAMESPACE": RADOS objects.
  std::string blocks;
  // A file whose first line is the PostgreSQL password; when empty, the
  // environment's VORNSRV_STORE_PASSWORD, else libpq's own (PGPASSFILE).
  std::string passwordFile;
  // RADOS: the Ceph configuration file ("": librados's default search) and
  // the client's name ("client.admin" when empty); its keyring is named in
  // the configuration.
  std::string cephConf;
  std::string cephUser;
  // PostgreSQL: the most connections one server process (frontend) holds,
  // shared by all its sessions; "" for kDefaultDbConnections.
  std::string dbConnections;
};

// The bounds of StoreSettings::dbConnections.
inline constexpr size_t kDefaultDbConnections = 16;
inline constexpr size_t kMaxDbConnections = 1000;
// The number dbConnections holds: kDefaultDbConnections for "", nothing for
// anything but a whole number from 1 to kMaxDbConnections.
std::optional<size_t> ParseDbConnections(std::string_view value);

// One backend of a server process: opened once, then a Store per thread.
class Backend {
 public:
  virtual ~Backend() = default;
  // A Store for one thread (a worker or a connection).
  virtual tovel::Result<std::unique_ptr<Store>> Open() = 0;
  // What the backend is, for the log line at start: "sqlite <path>",
  // "postgresql <host>/<db>, blocks in rados:<pool>" (never a secret).
  virtual std::string Describe() const = 0;
};

}  // namespace vornsrv
