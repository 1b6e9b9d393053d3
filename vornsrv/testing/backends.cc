/*
 * Makes the isolated place a test runs in and turns its settings into server arguments. The
 * BackendPlace constructor returns early for sqlite and for a backend whose variables are unset,
 * which leaves schema_ empty; the destructor takes an empty schema_ as nothing to drop. Exec opens
 * a connection for each statement, so none stays open between the creation of a schema and its
 * drop.
 */
#include "vornsrv/testing/backends.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>

namespace vornsrv::testing {
namespace {

std::string Env(const char* name) {
  // getenv answers null for an unset variable, which must not reach std::string; to callers, unset
  // and set to nothing look the same.
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool HaveRados() { return !Env("VORN_TEST_CEPH_CONF").empty() && !Env("VORN_TEST_RADOS_POOL").empty(); }

using PgConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// Runs one statement without parameters (the names in it are ours); answers
// libpq's error text, empty on success.
std::string Exec(const std::string& uri, const std::string& sql) {
  PgConn conn(PQconnectdb(uri.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return PQerrorMessage(conn.get());
  // libpq prints notices to stderr by default, and a drop with CASCADE sends one about the objects
  // it takes along.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
  // PGRES_COMMAND_OK is the status of a statement that returns no rows, so a SELECT run through
  // here would count as failed.
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return PQerrorMessage(conn.get());
  return "";
}

}  // namespace

std::vector<std::string> AllBackends() { return {"sqlite", "postgres", "postgres+rados"}; }

std::vector<std::string> ScaleOutBackends() { return {"postgres", "postgres+rados"}; }

std::string BackendIdentifier(const std::string& backend) {
  std::string s = backend;
  // googletest accepts only letters, digits and underscores in the names of parameterized tests.
  for (char& c : s)
    if (c == '+') c = '_';
  return s;
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  // The process id separates processes running at once and the counter separates calls within one;
  // the random part guards against names left behind under a reused process id.
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
         std::to_string(rd() % 1000000);
}

// The value is percent-encoded: %3D is "=" and %20 a space. A URI ending in "/db" gets
// "?options=", one ending in "/db?sslmode=disable" gets "&options=". The schema goes in unescaped,
// so it must need no encoding.
std::string WithSearchPath(const std::string& uri, const std::string& schema) {
  // Notices (tables that exist already, what a drop cascades to) are noise in a test's output.
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema +
         "%20-cclient_min_messages%3Dwarning";
}

BackendPlace::BackendPlace(const std::string& backend, const std::string& postgresUri) : backend_(backend) {
  if (backend == "sqlite") return;
  baseUri_ = postgresUri.empty() ? Env("VORN_TEST_POSTGRES") : postgresUri;
  if (baseUri_.empty()) {
    missing_ = "VORN_TEST_POSTGRES is not set (scripts/test starts a PostgreSQL server and sets it)";
    return;
  }
  if (backend == "postgres+rados" && !HaveRados()) {
    missing_ = "VORN_TEST_CEPH_CONF or VORN_TEST_RADOS_POOL is not set (scripts/test starts a Ceph cluster)";
    return;
  }
  // Set only after the early returns, because the destructor drops whatever schema_ names.
  schema_ = UniqueName("t");
  if (auto err = Exec(baseUri_, "CREATE SCHEMA \"" + schema_ + "\""); !err.empty())
    ADD_FAILURE() << "CREATE SCHEMA " << schema_ << ": " << err;
  settings_.store = WithSearchPath(baseUri_, schema_);
  if (backend == "postgres+rados") {
    // A namespace of its own; the throwaway cluster goes with its objects.
    settings_.blocks = "rados:" + Env("VORN_TEST_RADOS_POOL") + "/" + UniqueName("ns");
    settings_.cephConf = Env("VORN_TEST_CEPH_CONF");
  }
}

std::string WithHostPort(const std::string& uri, const std::string& hostPort) {
  size_t scheme = uri.find("://");
  // The key=value form of a libpq connection string has no "://" and comes back unchanged.
  if (scheme == std::string::npos) return uri;
  size_t start = scheme + 3;
  size_t end = uri.find_first_of("/?", start);
  if (end == std::string::npos) end = uri.size();
  size_t at = uri.rfind('@', end);
  if (at != std::string::npos && at >= start) start = at + 1;
  return uri.substr(0, start) + hostPort + uri.substr(end);
}

BackendPlace::~BackendPlace() {
  if (schema_.empty()) return;
  if (auto err = Exec(baseUri_, "DROP SCHEMA \"" + schema_ + "\" CASCADE"); !err.empty())
    ADD_FAILURE() << "DROP SCHEMA " << schema_ << ": " << err;
}

std::vector<std::string> ServeArgs(const StoreSettings& settings) {
  std::vector<std::string> args;
  // An empty setting adds neither its flag nor a value.
  if (!settings.store.empty()) args.insert(args.end(), {"--store", settings.store});
  if (!settings.blocks.empty()) args.insert(args.end(), {"--blocks", settings.blocks});
  if (!settings.cephConf.empty()) args.insert(args.end(), {"--ceph-conf", settings.cephConf});
  if (!settings.dbConnections.empty()) args.insert(args.end(), {"--db-connections", settings.dbConnections});
  return args;
}

}  // namespace vornsrv::testing
