#include "vornsrv/testing/throwaway_postgres.h"

#include <cstdio>
#include <string>

#include "vornsrv/testing/backends.h"

namespace vornsrv::testing {
namespace {

// Runs a shell command line; answers whether it succeeded, with its output.
bool Run(const std::string& command, std::string& out) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return false;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return ::pclose(p) == 0;
}

}  // namespace

ThrowawayPostgres::ThrowawayPostgres(int maxConnections) {
  // Under /tmp, searchable by the unprivileged user the script runs the
  // server as when the tests run as root.
  dir_ = "/tmp/" + UniqueName("vorn_pg");
  std::string start = "VORN_PG_MAX_CONNECTIONS=" + std::to_string(maxConnections) + " '" VORN_PG_SCRIPT "' start '" +
                      dir_ + "' 2>&1";
  std::string out;
  bool ok = Run(start, out);
  const std::string key = "VORN_TEST_POSTGRES=";
  size_t at = out.find(key);
  if (!ok || at == std::string::npos) {
    missing_ = "cannot start a PostgreSQL cluster of the test's own: " + out;
    return;
  }
  uri_ = out.substr(at + key.size());
  while (!uri_.empty() && (uri_.back() == '\n' || uri_.back() == '\r')) uri_.pop_back();
}

ThrowawayPostgres::~ThrowawayPostgres() {
  std::string out;
  (void)Run("'" VORN_PG_SCRIPT "' stop '" + dir_ + "' 2>&1", out);
}

}  // namespace vornsrv::testing
