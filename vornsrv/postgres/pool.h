// A bounded pool of PostgreSQL connections, shared by every session of one
// frontend (one PostgreSQL Backend). A session borrows a connection for one
// store call (a transaction, or a sequence of reads) and gives it back at the
// end, so a frontend holds at most `size` connections however many clients
// are signed in. Connections are made on demand, up to the bound, and kept
// while they are fit for reuse.
//
// Waiting: Borrow waits at most the pool's wait for a connection to come
// free, then fails with sqlstate 53300 (too many connections), which callers
// answer as unavailable. Waiters are woken one per connection given back or
// slot freed; the order among them is not first-come.
//
// What is given back: a connection inside a transaction (the server's, or a
// Tx still open) or with a statement in flight is closed rather than handed
// on (closing makes the server roll back), and so is one that broke. An idle
// connection the server ended meanwhile (a restart, a cut) is noticed when
// it is borrowed and replaced by a new one. Prepared statements belong to a
// connection: each prepares what it runs the first time it runs it
// (Conn::Exec), so any connection serves any caller.
//
// Locks: mu_ is the pool's only lock. It guards idle_ and open_ and nothing
// else; it is never held across a database round trip (the connect, a check,
// the close of a connection happen outside it) nor while a caller runs with a
// borrowed connection. A borrowed connection is used by its borrower's thread
// alone, and held across its round trips: that is what borrowing means.
// Callers take no lock of their own around Borrow.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vornsrv/postgres/pg.h"

namespace vornsrv::postgres {

class ConnPool {
 public:
  // Makes a new connection.
  using Opener = std::function<DbOut<std::unique_ptr<Conn>>()>;

  // The default bound of a frontend's connections.
  static constexpr size_t kDefaultSize = 16;

  // size: connections at most (at least 1); waitMs: the longest Borrow
  // waits for one to come free.
  ConnPool(Opener open, size_t size, int waitMs);
  ~ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // A borrowed connection; given back when the lease goes. The pool must
  // outlive its leases.
  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::move(o.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }

   private:
    friend class ConnPool;
    Lease(ConnPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    ConnPool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  // An idle connection, else a new one while fewer than size exist, else
  // the first to come free within the wait. Fails with the connect's error,
  // or with sqlstate 53300 when none came free in time.
  DbOut<Lease> Borrow();
  // Adds a connection made elsewhere (the one that checked the schema) as
  // an idle one; closed when the pool is full.
  void Adopt(std::unique_ptr<Conn> conn);

  size_t Size() const { return size_; }
  int WaitMs() const { return waitMs_; }
  // Connections that exist or are being made, and those of them idle.
  size_t Open() const;
  size_t Idle() const;

 private:
  void GiveBack(std::unique_ptr<Conn> conn);
  // Gives a slot up (its connection closed or never made) and wakes a waiter.
  void Release();

  const Opener opener_;
  const size_t size_;
  const int waitMs_;

  mutable std::mutex mu_;
  std::condition_variable freed_;  // a connection came back or a slot came free
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;  // connections lent, idle or being made
};

}  // namespace vornsrv::postgres
