// The reading side of vornsrv migrate: the rows of a SQLite data directory
// (vornsrv.db and its block segment files), read with SQL alone. The
// database is opened read-only and never checkpointed or upgraded, and the
// whole copy reads one snapshot of it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tovellib/error.h"
#include "tovellib/sqlite.h"
#include "vornsrv/sqlite/block_segments.h"
#include "vornsrv/store_import.h"

namespace vornsrv::migrate {

// The schema version of vornsrv.db whose tables this reader knows.
constexpr int kSourceSchema = 5;

template <class Row>
using RowVisitor = std::function<tovel::Result<void>(const Row&)>;

class SqliteExport {
 public:
  // Opens DIR/vornsrv.db for reading. A database of an older schema is
  // refused with the advice to let the current vornsrv open it once.
  static tovel::Result<std::unique_ptr<SqliteExport>> Open(const std::string& dataDir);
  ~SqliteExport();

  // Every row of a kind, in id order; nodes parents first. A visitor's
  // error stops the walk and is answered.
  tovel::Result<void> Accounts(const RowVisitor<AccountRow>& visit);
  tovel::Result<void> Keys(const RowVisitor<KeyRow>& visit);
  tovel::Result<void> Codes(const RowVisitor<CodeRow>& visit);
  tovel::Result<void> Signins(const RowVisitor<SigninRow>& visit);
  tovel::Result<void> Nodes(const RowVisitor<NodeRow>& visit);
  tovel::Result<void> Xattrs(const RowVisitor<XattrRow>& visit);

  // The files that have blocks, by inode, with their block counts.
  tovel::Result<std::vector<std::pair<uint64_t, uint64_t>>> BlockFiles();
  // All blocks of a file with their data; a block whose data does not match
  // its recorded digest is an error (the source is damaged).
  tovel::Result<std::vector<BlockRow>> Blocks(uint64_t inode);
  // The recorded digests of a file's blocks, by index.
  tovel::Result<std::vector<std::pair<uint64_t, Digest>>> Digests(uint64_t inode);
  tovel::Result<StoreCounts> Counts();

 private:
  SqliteExport(std::string dbPath, std::unique_ptr<tovel::sqlite::Db> db);
  tovel::Result<tovel::sqlite::Stmt> Prepare(std::string_view sql);

  std::string dbPath_;
  std::unique_ptr<tovel::sqlite::Db> db_;
  SegmentDir segments_;
  bool keyChecks_ = false;  // the database has the table of key checks
};

}  // namespace vornsrv::migrate
