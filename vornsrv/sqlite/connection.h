// One connection to the SQLite database, shared by the parts of a Store
// (accounts, tree, blocks): the cached prepared statements, the write
// transaction with the process-wide writer lock, the commit numbering and
// sync bookkeeping of SqliteShared, and how storage failures become
// protocol codes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovellib/sqlite.h"
#include "vornsrv/sqlite/block_segments.h"
#include "vornsrv/sqlite/shared.h"
#include "vornsrv/store.h"

namespace vornsrv::sqlite {

using tovel::sqlite::Db;
using tovel::sqlite::Stmt;
using tovel::sqlite::Transaction;

// The page size of every database (set before its first table exists), so
// that a stored block of either format (at most 4124 bytes) fits in one page.
constexpr uint64_t kPageSize = 8192;

inline int64_t I(uint64_t v) { return static_cast<int64_t>(v); }
inline uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }

inline std::string_view ColumnView(const Stmt& s, int col) {
  auto p = static_cast<const char*>(sqlite3_column_blob(s.Native(), col));
  return p ? std::string_view(p, sqlite3_column_bytes(s.Native(), col)) : std::string_view();
}

inline Digest ColumnDigest(const Stmt& s, int col) {
  Digest d{};
  auto v = ColumnView(s, col);
  std::copy_n(v.begin(), std::min(v.size(), d.size()), d.begin());
  return d;
}

inline std::string_view DigestView(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Resets a cached statement when it goes out of use, so that no statement
// keeps a read snapshot open between requests.
class Use {
 public:
  explicit Use(Stmt& s) : s_(s) {}
  ~Use() { s_.Reset(); }
  Use(const Use&) = delete;
  Stmt* operator->() { return &s_; }
  Stmt& operator*() { return s_; }

 private:
  Stmt& s_;
};

// The segment file work of the open write transaction.
struct BlockTx {
  explicit BlockTx(const SegmentDir& dir) : appender(dir) {}
  SegmentAppender appender;
  std::vector<uint64_t> doomed;  // segments whose rows went: their files go after the commit
  bool madeFile = false;         // a segment was started
};


class Connection {
 public:
  Connection(std::shared_ptr<SqliteShared> shared, std::unique_ptr<Db> db)
      : shared_(std::move(shared)), db_(std::move(db)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SqliteShared& Shared() { return *shared_; }
  Db& Database() { return *db_; }

  // The cached statement of a constant SQL text.
  Stmt& S(const char* sql);

  // A write transaction: the process-wide writer lock, then BEGIN IMMEDIATE.
  // While it lives, storage failures are failures of a data-changing request.
  class WriteTx {
   public:
    explicit WriteTx(Connection& c) : c_(&c), lock_(c.shared_->writeMutex) { c.writing_ = true; }
    WriteTx(WriteTx&& o) noexcept
        : c_(std::exchange(o.c_, nullptr)), lock_(std::move(o.lock_)), tx(std::move(o.tx)) {}
    WriteTx& operator=(WriteTx&&) = delete;
    ~WriteTx();

   private:
    Connection* c_;
    std::unique_lock<std::mutex> lock_;

   public:
    std::optional<Transaction> tx;
  };

  Out<WriteTx> BeginWrite();

  // One read transaction over the statements of a request that reads more
  // than once: one snapshot, and one lock of a WAL read mark (two fcntl
  // calls) for all of them rather than for each. Nothing inside an open
  // transaction; should BEGIN fail, each statement reads on its own as
  // before. Ends (never kept across requests) when it goes out of scope.
  class ReadTx {
   public:
    explicit ReadTx(Connection& c);
    ~ReadTx();
    ReadTx(const ReadTx&) = delete;
    ReadTx& operator=(const ReadTx&) = delete;

   private:
    Connection* c_ = nullptr;  // set while this object's transaction is open
  };

  // The inode of the account's root directory, which never changes once
  // the account's row is committed (an account is never removed, its root
  // never set again): read once per connection. kENOENT for no account.
  Out<uint64_t> RootOf(uint64_t acc);

  Out<void> Commit(WriteTx& w) { return CommitAs(w, std::nullopt); }
  // Commits a change to a file's blocks and notes it for SyncFile.
  Out<void> CommitData(WriteTx& w, uint64_t inode) { return CommitAs(w, inode); }

  // Answers once every change to the file's blocks committed before the
  // call is on disk.
  Out<void> SyncFile(uint64_t inode);
  // Makes every commit so far durable: syncs the WAL file (or, when there is
  // none, the database file).
  IoResult<> SyncDatabase();

  // A storage failure, logged without any user data. A full disk is told
  // apart; otherwise a failed change is refused as a whole (refusal::kStorage)
  // and a failed read is an I/O error.
  std::unexpected<Code> RefusalOf(const tovel::Error& e);
  // A failed segment file operation.
  std::unexpected<Code> RefusalOfErrno(int err);
  // A failure of a change or a read, as RefusalOf answers it, for a cause the
  // caller has logged.
  std::unexpected<Code> Broken() const { return Err(writing_ ? refusal::kStorage : kEIO); }

  // Runs a change that frees space; when the disk was too full for it, once
  // more after the space was recovered (the failed try's transaction did that).
  template <class F>
  static auto Freeing(F change) -> decltype(change()) {
    auto r = change();
    if (!r && r.error() == refusal::kNoSpace) r = change();
    return r;
  }

  // Set while the Store expects a reply to record (replies.h).
  std::optional<PendingReply>& Expected() { return expected_; }

  // Block data is in segment files (a database in a directory).
  bool Segmented() const { return shared_->segments != nullptr; }
  // The segment work of the open write transaction; only while one is open
  // and Segmented().
  BlockTx& Segments() { return *bt_; }

 private:
  Out<void> CommitAs(WriteTx& w, std::optional<uint64_t> dataInode);
  // After a change failed on a full disk (rolled back, writer lock held):
  // gives the reserve (space.h) back to the disk and truncates the WAL, so
  // that removals can go through.
  void RecoverSpace();
  // Removes segment files that a commit left without a row, once that commit
  // is on disk: a crash must not bring back rows whose files are gone.
  void RemoveSegments(std::span<const uint64_t> segs);

  std::shared_ptr<SqliteShared> shared_;
  std::unique_ptr<Db> db_;
  std::optional<BlockTx> bt_;  // while a write transaction is open, for a database with segments
  std::unordered_map<const char*, Stmt> stmts_;
  std::unordered_map<uint64_t, uint64_t> roots_;  // account -> root, as RootOf read them
  std::optional<PendingReply> expected_;
  bool writing_ = false;  // a write transaction is open
  bool fullHit_ = false;  // it failed on a full disk
};

}  // namespace vornsrv::sqlite
