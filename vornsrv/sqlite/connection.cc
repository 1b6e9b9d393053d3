#include "vornsrv/sqlite/connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "tovellib/log.h"

namespace vornsrv::sqlite {

Stmt& Connection::S(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  auto s = db_->Prepare(sql);
  if (!s) VFATAL("storage: cannot prepare statement: {}", s.error().msg);  // a fault in the constant SQL
  return stmts_.emplace(sql, std::move(*s)).first->second;
}

Connection::WriteTx::~WriteTx() {
  if (c_) c_->bt_.reset();  // cuts what was appended unless committed
  tx.reset();               // rolls back unless committed
  if (!c_) return;
  c_->writing_ = false;
  if (c_->fullHit_) {
    c_->fullHit_ = false;
    c_->RecoverSpace();  // still under the writer lock
  }
}

void Connection::RecoverSpace() {
  SqliteShared& sh = *shared_;
  if (!InDirectory(sh.path)) return;
  {
    std::lock_guard lock(sh.reserveMutex);
    if (::unlink(ReservePath(sh.path).c_str()) == 0) VLOG("storage: disk full; space reserve released");
    sh.reserveHeld = false;
    sh.reserveTried = std::chrono::steady_clock::now();
  }
  if (auto r = db_->Exec("PRAGMA wal_checkpoint(TRUNCATE);"); !r)
    VLOG("storage: checkpoint: {}", r.error().msg);
}

Out<Connection::WriteTx> Connection::BeginWrite() {
  WriteTx w(*this);
  auto t = Transaction::Begin(*db_, "BEGIN IMMEDIATE");
  if (!t) return RefusalOf(t.error());
  w.tx.emplace(std::move(*t));
  if (Segmented()) bt_.emplace(*shared_->segments);
  return w;
}

Connection::ReadTx::ReadTx(Connection& c) {
  if (!sqlite3_get_autocommit(c.db_->Native())) return;
  Use begin(c.S("BEGIN"));
  if (begin->Run()) c_ = &c;
}

Connection::ReadTx::~ReadTx() {
  if (!c_) return;
  Use commit(c_->S("COMMIT"));
  if (commit->Run()) return;
  Use rollback(c_->S("ROLLBACK"));  // a read transaction must not outlive the request
  (void)rollback->Run();
}

Out<uint64_t> Connection::RootOf(uint64_t acc) {
  if (auto it = roots_.find(acc); it != roots_.end()) return it->second;
  Use q(S("SELECT root FROM accounts WHERE id=?"));
  q->Bind(1, I(acc));
  auto row = q->Step();
  if (!row) return RefusalOf(row.error());
  if (!*row) return Err(kENOENT);
  uint64_t root = U(q->Int(0));
  // The transaction that adds an account sets its root after the row: a
  // read inside it may see none, which is not kept.
  if (root != 0) roots_.emplace(acc, root);
  return root;
}

Out<void> Connection::CommitAs(WriteTx& w, std::optional<uint64_t> dataInode) {
  if (auto r = w.tx->Commit(); !r) return RefusalOf(r.error());
  std::set<uint64_t> written;
  if (bt_) {
    bt_->appender.Keep();
    written = bt_->appender.Touched();
  }
  {
    // Still under the writer lock: commit numbers and commits go in the
    // same order, and a Sync sees a commit's number and segments together.
    std::lock_guard lock(shared_->syncMutex);
    uint64_t n = shared_->commits.fetch_add(1) + 1;
    if (dataInode) {
      shared_->lastDataCommit[*dataInode] = n;
      if (!written.empty()) shared_->unsyncedSegments[*dataInode].merge(written);
    }
    if (bt_ && bt_->madeFile) shared_->segmentDirUnsynced = true;
  }
  if (bt_ && !bt_->doomed.empty()) RemoveSegments(bt_->doomed);
  return {};
}

void Connection::RemoveSegments(std::span<const uint64_t> segs) {
  if (auto r = SyncDatabase(); !r) {
    VLOG("storage: sync before removing segments: {}", std::strerror(r.error()));
    return;  // the next start removes them
  }
  std::unique_lock use(shared_->segmentUse);
  shared_->segments->Remove(segs);
}

Out<void> Connection::SyncFile(uint64_t inode) {
  // Commits are in the WAL file (or, after a checkpoint, in the database
  // file, which the checkpoint synced); syncing the WAL makes them durable.
  // The file's blocks are in the segments written since its last sync.
  // Every change to the file's blocks answered before this request noted
  // its commit number and segments before its answer went out; when the
  // last sync covered that number, the file's data is on disk already.
  SqliteShared& sh = *shared_;
  uint64_t upTo = 0;
  std::set<uint64_t> segs;
  bool dir = false;
  {
    std::lock_guard lock(sh.syncMutex);
    upTo = sh.commits.load();
    auto it = sh.lastDataCommit.find(inode);
    auto us = sh.unsyncedSegments.find(inode);
    if (sh.everSynced && us == sh.unsyncedSegments.end() &&
        (it == sh.lastDataCommit.end() || it->second <= sh.synced))
      return {};
    if (us != sh.unsyncedSegments.end()) {
      segs = std::move(us->second);
      sh.unsyncedSegments.erase(us);
    }
    dir = std::exchange(sh.segmentDirUnsynced, false);
  }
  IoResult<> r;
  if (Segmented()) {
    r = sh.segments->Sync(segs);
    if (r && dir) r = sh.segments->SyncDir();
  }
  if (r) r = SyncDatabase();
  std::lock_guard lock(sh.syncMutex);
  if (!r) {
    // Still to be synced by the next try.
    if (!segs.empty()) sh.unsyncedSegments[inode].merge(segs);
    sh.segmentDirUnsynced |= dir;
    VLOG("storage: sync: {}", std::strerror(r.error()));
    return Err(refusal::kSyncFailed);
  }
  if (upTo > sh.synced) sh.synced = upTo;
  sh.everSynced = true;
  std::erase_if(sh.lastDataCommit, [&](const auto& e) { return e.second <= sh.synced; });
  return {};
}

IoResult<> Connection::SyncDatabase() {
  for (const auto& file : {shared_->path + "-wal", shared_->path}) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    int rc = ::fdatasync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(err);
    return {};
  }
  return std::unexpected(ENOENT);
}

std::unexpected<Code> Connection::RefusalOf(const tovel::Error& e) {
  int rc = sqlite3_errcode(db_->Native());
  VLOG("storage: {}", e.msg);
  if (rc == SQLITE_FULL) {
    fullHit_ = writing_;
    return Err(refusal::kNoSpace);
  }
  return Broken();
}

std::unexpected<Code> Connection::RefusalOfErrno(int err) {
  VLOG("storage: segment file: {}", std::strerror(err));
  if (err == ENOSPC || err == EDQUOT) {
    fullHit_ = writing_;
    return Err(refusal::kNoSpace);
  }
  return Broken();
}

}  // namespace vornsrv::sqlite
