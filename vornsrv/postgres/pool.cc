#include "vornsrv/postgres/pool.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace vornsrv::postgres {

ConnPool::ConnPool(Opener open, size_t size, int waitMs)
    : opener_(std::move(open)), size_(std::max<size_t>(1, size)), waitMs_(std::max(1, waitMs)) {}

ConnPool::~ConnPool() = default;

ConnPool::Lease::~Lease() {
  if (pool_ && conn_) pool_->GiveBack(std::move(conn_));
}

DbOut<ConnPool::Lease> ConnPool::Borrow() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      // The most recently used one: the others may then stay idle longer,
      // and the server may close them (nothing is lost by that).
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (!c->EndedWhileIdle()) return Lease(this, std::move(c));
      // Replaced in its slot by a new one.
      c.reset();
      auto made = opener_();
      if (!made) {
        Release();
        return std::unexpected(made.error());
      }
      return Lease(this, std::move(*made));
    }
    if (open_ < size_) {
      ++open_;
      lock.unlock();
      auto made = opener_();
      if (!made) {
        Release();
        return std::unexpected(made.error());
      }
      return Lease(this, std::move(*made));
    }
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= size_) {
      DbError e;
      e.sqlstate = "53300";
      e.message = "no database connection came free within " + std::to_string(waitMs_) + " ms (all " +
                  std::to_string(size_) + " in use)";
      return std::unexpected(std::move(e));
    }
  }
}

void ConnPool::GiveBack(std::unique_ptr<Conn> conn) {
  if (!conn->Reusable()) {
    conn.reset();  // the server rolls back whatever the connection had open
    Release();
    return;
  }
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }
  freed_.notify_one();
}

void ConnPool::Adopt(std::unique_ptr<Conn> conn) {
  if (!conn || !conn->Reusable()) return;
  {
    std::lock_guard lock(mu_);
    if (open_ >= size_) return;  // closed as it goes
    ++open_;
    idle_.push_back(std::move(conn));
  }
  freed_.notify_one();
}

void ConnPool::Release() {
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  freed_.notify_one();
}

size_t ConnPool::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t ConnPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace vornsrv::postgres
