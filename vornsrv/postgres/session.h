// What the parts of the PostgreSQL backend share: the connection (a Store's,
// used by one thread at a time), the transaction runner, the mapping of
// database failures to result codes, and the lookups every part makes.
//
// Connection: a session either owns one (tests, tools) or borrows one from
// its frontend's pool (pool.h) for each store call: Hold() borrows it, and
// it goes back when the last Held of the call goes. Holds nest: a Transact
// inside a held call runs on the call's connection. Db() outside any hold of
// a pooled session is a stand-in whose every statement fails as unavailable,
// so a statement never runs on a connection nobody holds. A session has no
// lock of its own; Hold waits only inside the pool (see pool.h).
//
// Ordering across frontends: every change of an account takes the account's
// row lock first (LockAccount: SELECT ... FOR UPDATE), so that two changes of
// one account, from any two frontends, run one after the other and each sees
// everything the other committed; the tree, the block index and the quota
// stay consistent. Reads take no lock and see committed changes only.
// Transactions run at READ COMMITTED: a statement after LockAccount sees
// every change committed before the lock was granted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornsrv/postgres/pg.h"
#include "vornsrv/postgres/pool.h"
#include "vornsrv/store.h"

namespace vornsrv::postgres {

// The columns Session::ReadAttr reads, in its order.
inline constexpr char kAttrColumns[] =
    "inode, mode, flags, size, num_blks, atime_s, atime_ns, mtime_s, mtime_ns, ctime_s, ctime_ns, btime_s, "
    "btime_ns, xattr_count";

// A path walked to its last component.
struct Resolved {
  uint64_t parent = 0;  // 0 for the root
  std::string_view name;
  std::optional<Attr> attr;  // absent when the last component does not exist
};

class Session {
 public:
  // How often a change that hit a deadlock or serialization failure is tried.
  static constexpr int kAttempts = 4;

  // A session with a connection of its own.
  explicit Session(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  // A session that borrows from pool for each held call.
  explicit Session(std::shared_ptr<ConnPool> pool);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The connection of the call (see above).
  Conn& Db();

  // A connection held for the current store call; the outermost one gives
  // it back to the pool when it goes.
  class Held {
   public:
    Held(Held&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class Session;
    explicit Held(Session* s) : s_(s) {}
    Session* s_;
  };
  // Holds a connection until the Held goes: the one already held, else one
  // borrowed from the pool (refusal::kUnavailable when none comes free within
  // the pool's wait, or none can be made). Always succeeds for a session
  // with its own connection.
  Out<Held> Hold();

  // The result code of a failed statement: refusal::kUnavailable when the
  // database cannot be reached or refused for its load (also a deadlock or
  // serialization failure, which Transact tries again first); otherwise
  // refusal::kStorage inside a change (Transact), kEIO in a read. Logged.
  std::unexpected<Code> RefusalOf(const DbError& e);
  // A change is running (inside Transact).
  bool Writing() const { return writing_; }

  // Runs once() (answering Out<T>) inside a transaction, on a held
  // connection (Hold), and commits it when it answers a value; rolls back
  // otherwise. A try that failed through Fail for a deadlock or
  // serialization failure runs again, up to kAttempts times. once must be
  // safe to run again: it only changes the database (or notes what to undo
  // in its own state).
  template <class F>
  auto Transact(F&& once) -> decltype(once());

  // The account's row lock for the open transaction; kENOENT for no such
  // account. Every change of an account takes it before anything else, in a
  // statement of its own: each later statement reads a snapshot taken after
  // the lock was granted, so it sees what the change it waited for did.
  Out<void> LockAccount(uint64_t acc);
  // The account's content format; kENOENT for no such account.
  Out<Format> AccountFormat(uint64_t acc);
  // Adds delta bytes to the account's use: growth past a quota (non-zero) is
  // refusal::kQuota (the caller's transaction then stores nothing); shrinking
  // never fails for quota and stops at 0.
  Out<void> Charge(uint64_t acc, int64_t delta);

  Out<Attr> LoadAttr(uint64_t acc, uint64_t inode);
  // LoadAttr, and kEISDIR for a directory.
  Out<Attr> LoadFile(uint64_t acc, uint64_t inode);
  Out<uint64_t> RootOf(uint64_t acc);
  // Walks path from the account's root: every component but the last must
  // be an existing directory; the last may be missing.
  Out<Resolved> Resolve(uint64_t acc, std::string_view path);
  // Resolve, and kENOENT when the last component is missing.
  Out<Attr> Existing(uint64_t acc, std::string_view path);

  // An Attr from the kAttrColumns of row, starting at column col.
  static Attr ReadAttr(const Rows& rows, int row, int col = 0);

 private:
  std::unique_ptr<Conn> conn_;  // the session's own connection, if any
  std::shared_ptr<ConnPool> pool_;
  std::optional<ConnPool::Lease> lease_;  // the connection of the held call
  int holds_ = 0;                         // Held objects alive
  std::unique_ptr<Conn> unheld_;          // Db() outside a hold
  bool writing_ = false;
  bool retry_ = false;  // the failure of this try may pass on a new one
};

template <class F>
auto Session::Transact(F&& once) -> decltype(once()) {
  auto held = Hold();
  if (!held) return std::unexpected(held.error());
  for (int attempt = 1;; ++attempt) {
    retry_ = false;
    writing_ = true;
    decltype(once()) r = Err(refusal::kStorage);
    {
      auto tx = Tx::Begin(Db());
      if (!tx) {
        r = RefusalOf(tx.error());
      } else {
        r = once();
        if (r)
          if (auto c = tx->Commit(); !c) r = RefusalOf(c.error());
      }
    }  // rolled back here unless committed
    writing_ = false;
    if (r || !retry_ || attempt == kAttempts) return r;
  }
}

}  // namespace vornsrv::postgres
