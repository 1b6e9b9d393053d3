// The backends the server's tests run on, as far as the environment offers
// them, and an isolated place on one of them for one test.
//
//   "sqlite"          always: the data directory's database
//   "postgres"        VORN_TEST_POSTGRES (a libpq URI) is set: metadata and
//                     block data in PostgreSQL
//   "postgres+rados"  VORN_TEST_CEPH_CONF and VORN_TEST_RADOS_POOL are set
//                     too: block data in RADOS objects
//
// Each test gets a fresh PostgreSQL schema (dropped after it) and a fresh
// RADOS namespace, so tests never see each other's accounts and may run at
// the same time against one cluster.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vornsrv/backend.h"
#include "vornsrv/server.h"

namespace vornsrv::testing {

// Every backend, "sqlite" first, whether the environment offers it or not
// (the list of tests must not depend on it: a test on a missing one skips).
std::vector<std::string> AllBackends();
// Those several frontends may share: "postgres", "postgres+rados".
std::vector<std::string> ScaleOutBackends();

// A test name part for a backend: "postgres+rados" -> "postgres_rados".
std::string BackendIdentifier(const std::string& backend);
inline std::string BackendTestName(const ::testing::TestParamInfo<std::string>& info) {
  return BackendIdentifier(info.param);
}

// The settings as vornsrv serve arguments (none for SQLite).
std::vector<std::string> ServeArgs(const StoreSettings& settings);

// An isolated place on one backend for one test.
class BackendPlace {
 public:
  // The place on the named backend; failures are test failures. A backend
  // whose servers the environment does not name is missing(). postgresUri:
  // the PostgreSQL server to use instead of VORN_TEST_POSTGRES (a test's
  // own, see throwaway_postgres.h).
  explicit BackendPlace(const std::string& backend, const std::string& postgresUri = "");
  ~BackendPlace();
  BackendPlace(const BackendPlace&) = delete;
  BackendPlace& operator=(const BackendPlace&) = delete;

  const std::string& backend() const { return backend_; }
  // Why the backend cannot be used here ("" when it can).
  const std::string& missing() const { return missing_; }
  bool IsSqlite() const { return backend_ == "sqlite"; }
  // What a server (TestServer or a vornsrv process) is given.
  const StoreSettings& settings() const { return settings_; }
  // The same as vornsrv serve arguments (none for SQLite).
  std::vector<std::string> ServeArgs() const { return testing::ServeArgs(settings_); }
  // The schema made for the test ("" for SQLite).
  const std::string& schema() const { return schema_; }

 private:
  std::string backend_;
  std::string missing_;
  std::string baseUri_;  // the cluster's URI without the schema
  std::string schema_;
  StoreSettings settings_;
};

// Adds "options=-csearch_path%3D<schema>" to a libpq URI, so that every
// connection made with it works in that schema (and shows no notices).
std::string WithSearchPath(const std::string& uri, const std::string& schema);

// The URI with its host and port replaced by hostPort ("127.0.0.1:5433").
std::string WithHostPort(const std::string& uri, const std::string& hostPort);

// A name no other test of this or another process takes: prefix, the process
// id, a counter and random digits (lower case letters, digits and '_' only).
std::string UniqueName(const std::string& prefix);

// Server options that keep the server's data in the place.
inline ServerOptions OptionsFor(const BackendPlace& place, ServerOptions o = {}) {
  o.store = place.settings();
  return o;
}

// A base fixture for the tests that run on every backend: the backend comes
// from the test's parameter, the place from it. A test on a backend the
// environment does not offer is skipped; fixtures prepare in Prepare().
class OnEveryBackend : public ::testing::TestWithParam<std::string> {
 protected:
  OnEveryBackend() : place_(std::make_unique<BackendPlace>(GetParam())) {}
  void SetUp() final {
    if (!place_->missing().empty()) GTEST_SKIP() << place_->missing();
    Prepare();
  }
  virtual void Prepare() {}
  const BackendPlace& place() const { return *place_; }
  // Server options that keep the server's data in this test's place.
  ServerOptions Options(ServerOptions o = {}) const { return OptionsFor(*place_, std::move(o)); }

 private:
  std::unique_ptr<BackendPlace> place_;
};

}  // namespace vornsrv::testing

// Instantiates a TEST_P suite over every available backend.
#define VORN_ON_EVERY_BACKEND(Suite)                                                                \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::ValuesIn(::vornsrv::testing::AllBackends()), \
                           ::vornsrv::testing::BackendTestName)

// Instantiates a TEST_P suite of OnEveryBackend on SQLite only: for tests
// about the embedded engine itself (its database file, its segment files).
#define VORN_ON_SQLITE(Suite)                                                                      \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(std::string("sqlite")),            \
                           ::vornsrv::testing::BackendTestName)
