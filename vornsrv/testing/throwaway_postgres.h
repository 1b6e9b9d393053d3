// A PostgreSQL cluster of a test's own, started by scripts/testing/postgres
// with a given max_connections and stopped (its directory removed) when the
// object goes: for tests that need server settings the suite's shared
// cluster must not have.
#pragma once

#include <string>

namespace vornsrv::testing {

class ThrowawayPostgres {
 public:
  explicit ThrowawayPostgres(int maxConnections);
  ~ThrowawayPostgres();
  ThrowawayPostgres(const ThrowawayPostgres&) = delete;
  ThrowawayPostgres& operator=(const ThrowawayPostgres&) = delete;

  // Why there is no cluster ("" when it runs).
  const std::string& missing() const { return missing_; }
  // Its libpq URI (trust authentication on 127.0.0.1).
  const std::string& uri() const { return uri_; }

 private:
  std::string dir_;
  std::string uri_;
  std::string missing_;
};

}  // namespace vornsrv::testing
