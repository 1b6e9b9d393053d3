// The administration commands behind "vornsrv init", "user add" and "user code".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tovellib/error.h"
#include "vornsrv/backend.h"
#include "vornsrv/format.h"

namespace vornsrv {

constexpr int64_t kCodeLifetime = 7 * 24 * 3600;  // seconds an enrolment code stays valid
constexpr size_t kCodeBytes = 16;

// Makes DIR (mode 0700) with ca.pem, server.pem and server.key, and the
// tables of the backend the settings name (for SQLite, DIR's database).
// Refuses a directory that already holds any of the certificate files.
tovel::Result<void> InitDataDir(const std::string& dir, const std::vector<std::string>& names,
                                const StoreSettings& settings = {});

struct NewAccount {
  std::string email;
  std::string nickname;
  std::string label = "default";
  uint64_t quota = 0;  // bytes; 0 = no limit
  Format format = kNewAccountFormat;  // how its clients seal its data; fixed for the account's life
};

// Makes an account and answers its first enrolment code as lower-case hex.
// Only the code's SHA-256 digest is stored.
// The settings name the backend of the data directory DIR.
tovel::Result<std::string> AddAccount(const std::string& dir, const NewAccount& acc, int64_t now,
                                      const StoreSettings& settings = {});
// Answers a new enrolment code for an existing account.
tovel::Result<std::string> NewCode(const std::string& dir, const std::string& email, const std::string& label,
                                   int64_t now, const StoreSettings& settings = {});

}  // namespace vornsrv
