// A schema of its own in the test PostgreSQL server (VORN_TEST_POSTGRES) for
// one test, with the backend's tables made in it and dropped afterwards.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "vornsrv/postgres/pg.h"
#include "vornsrv/postgres/schema.h"

namespace vornsrv::postgres::testing {

class TestDb {
 public:
  TestDb() {
    const char* base = std::getenv("VORN_TEST_POSTGRES");
    if (!base || !*base) {
      missing_ = "VORN_TEST_POSTGRES is not set (scripts/test starts a PostgreSQL server and sets it)";
      return;
    }
    base_ = base;
    static std::atomic<int> counter{0};
    schema_ = "t_pgblocks_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
              std::to_string(std::random_device{}() % 1000000);
    uri_ = base_ + (base_.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema_;
    auto admin = Conn::Open(base_, "");
    if (!admin) {
      missing_ = "cannot reach VORN_TEST_POSTGRES: " + admin.error().message;
      return;
    }
    if (auto r = (*admin)->Script("CREATE SCHEMA " + schema_); !r) {
      missing_ = "cannot make a schema: " + r.error().message;
      return;
    }
    made_ = true;
    auto c = Open();
    if (!c) {
      missing_ = "cannot connect in the schema: " + c.error().message;
      return;
    }
    if (auto r = MakeSchema(**c); !r) missing_ = "cannot make the tables: " + r.error().message;
  }
  ~TestDb() {
    if (!made_) return;
    if (auto admin = Conn::Open(base_, ""))
      (void)(*admin)->Script("SET client_min_messages TO warning; DROP SCHEMA " + schema_ + " CASCADE");
  }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  // Why the tests cannot run ("" when they can).
  const std::string& missing() const { return missing_; }
  // The URI whose connections work in the test's schema.
  const std::string& uri() const { return uri_; }
  // The schema's name: also a name no other test takes.
  const std::string& schema() const { return schema_; }
  DbOut<std::unique_ptr<Conn>> Open() const { return Conn::Open(uri_, ""); }

 private:
  std::string base_, schema_, uri_, missing_;
  bool made_ = false;
};

}  // namespace vornsrv::postgres::testing
