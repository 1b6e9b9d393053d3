// vornsrv migrate: copies a SQLite data directory into another backend
// through its StoreImport. Rows first (accounts with their key checks, keys,
// enrolment codes, used sign-ins, nodes with their ids, extended
// attributes), then block data file by file, then the target's id sequences
// move on; last, the target is checked: its row counts must equal the
// source's, and every block read back from it must have the source's
// digest. A file whose block count in the target equals the source's is
// taken as copied, so a copy cut short finishes when run again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tovellib/error.h"
#include "vornsrv/migrate/sqlite_export.h"
#include "vornsrv/store_import.h"

namespace vornsrv::migrate {

struct Options {
  uint64_t progressEvery = 1000;  // files between two progress lines
  // Stops after copying this many files, before Finish (0: never): a copy
  // cut short, for tests.
  uint64_t stopAfterFiles = 0;
  // Takes every progress and summary line (without its newline).
  std::function<void(const std::string&)> print = [](const std::string&) {};
};

struct Summary {
  StoreCounts counts;          // the source's
  uint64_t filesCopied = 0;    // files whose blocks were copied in this run
  uint64_t filesSkipped = 0;   // files the target held whole already
  bool verified = false;       // false when stopped by stopAfterFiles
};

// Copies and verifies; the first failure or mismatch is the error.
tovel::Result<Summary> CopyAndVerify(SqliteExport& from, StoreImport& to, const Options& opts);

// The last line of a verified copy:
// "migrated: N accounts, N nodes, N blocks (N bytes); verified".
std::string SummaryLine(const Summary& s);

}  // namespace vornsrv::migrate
