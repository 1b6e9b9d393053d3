#include "vornsrv/postgres/backend.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "vornsrv/postgres/pool.h"
#include "vornsrv/postgres/schema.h"
#include "vornsrv/postgres/store.h"
#include "vornsrv/rados/objects.h"

namespace vornsrv {
namespace {

using postgres::Conn;
using postgres::ConnPool;

// One frontend's backend: every Store it opens borrows from one pool of
// connections, so that the frontend holds at most the pool's size however
// many sessions it serves. Opening a Store connects to nothing.
class PgBackend final : public Backend {
 public:
  PgBackend(std::shared_ptr<ConnPool> pool, std::shared_ptr<ObjectBackend> objects, std::string describe)
      : pool_(std::move(pool)), objects_(std::move(objects)), describe_(std::move(describe)) {}

  tovel::Result<std::unique_ptr<Store>> Open() override {
    return std::make_unique<postgres::PgStore>(pool_, objects_);
  }

  std::string Describe() const override { return describe_; }

 private:
  std::shared_ptr<ConnPool> pool_;  // its opener keeps the password, never logged or shown
  std::shared_ptr<ObjectBackend> objects_;  // null: block data in the database
  std::string describe_;
};

// Whether the connection string carries a password (checked without
// showing it).
tovel::Result<bool> HasPassword(const std::string& uri) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(uri.c_str(), &err);
  if (!opts) {
    std::string msg = err ? err : "out of memory";
    PQfreemem(err);
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return tovel::Fail("--store: " + msg);
  }
  bool has = false;
  for (auto* o = opts; o->keyword; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) has = true;
  PQconninfoFree(opts);
  return has;
}

// The password: the first line of the password file, else the environment,
// else "" (libpq's own: PGPASSFILE, ~/.pgpass).
tovel::Result<std::string> ReadPassword(const StoreSettings& settings) {
  if (!settings.passwordFile.empty()) {
    std::ifstream in(settings.passwordFile);
    if (!in) return tovel::Fail("store password file " + settings.passwordFile + ": " + std::strerror(errno));
    // A secret every user of the machine may read is not kept as one.
    struct stat st {};
    if (::stat(settings.passwordFile.c_str(), &st) == 0 && (st.st_mode & 007) != 0)
      return tovel::Fail("store password file " + settings.passwordFile +
                         " can be read by every user: chmod o-rwx it (600 is best)");
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return tovel::Fail("store password file " + settings.passwordFile + ": the first line is empty");
    return line;
  }
  if (const char* env = std::getenv("VORNSRV_STORE_PASSWORD"); env && *env) return std::string(env);
  return std::string();
}

}  // namespace

tovel::Result<std::shared_ptr<Backend>> OpenPostgresBackend(const StoreSettings& settings) {
  const std::string& uri = settings.store;
  if (!uri.starts_with("postgresql://") && !uri.starts_with("postgres://"))
    return tovel::Fail("--store: not a postgresql:// URI");
  auto has = HasPassword(uri);
  if (!has) return std::unexpected(has.error());
  if (*has)
    return tovel::Fail(
        "--store: the URI carries a password: put the password in a file (--store-password-file) or "
        "VORNSRV_STORE_PASSWORD");
  auto password = ReadPassword(settings);
  if (!password) return std::unexpected(password.error());
  auto poolSize = ParseDbConnections(settings.dbConnections);
  if (!poolSize)
    return tovel::Fail("--db-connections: takes a whole number from 1 to " + std::to_string(kMaxDbConnections));

  std::shared_ptr<ObjectBackend> objects;
  std::string blocksText = "the database";
  if (settings.blocks.starts_with("rados:")) {
    auto o = OpenRadosObjects(settings);
    if (!o) return std::unexpected(o.error());
    objects = std::move(*o);
    blocksText = settings.blocks;
  } else if (!settings.blocks.empty()) {
    return tovel::Fail("--blocks: \"" + settings.blocks + "\" is neither empty nor rados:POOL");
  }

  // One connection now: the server answers, and the tables are there.
  auto c = Conn::Open(uri, *password);
  if (!c) return std::unexpected(tovel::Error{"postgresql: " + c.error().message, refusal::kUnavailable});
  std::string describe = "postgresql " + (*c)->Host() + "/" + (*c)->Database() + ", blocks in " + blocksText;
  if (auto r = postgres::MakeSchema(**c); !r)
    return std::unexpected(tovel::Error{describe + ": " + r.error().message, r.error().Unavailable() ? refusal::kUnavailable : 0});
  auto pool = std::make_shared<ConnPool>(
      [uri, password = std::move(*password)] { return Conn::Open(uri, password); }, *poolSize, postgres::WaitMsOf());
  pool->Adopt(std::move(*c));
  return std::make_shared<PgBackend>(std::move(pool), std::move(objects), std::move(describe));
}

}  // namespace vornsrv
