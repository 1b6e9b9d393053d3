/*
 * Counts bytes in flight under one mutex and blocks waiters until the count drops below the limit.
 */
#include "vorncli/filesys/push_window.h"

namespace vorncli::filesys {

void PushBudget::WaitForRoom() {
  std::unique_lock lk(mu_);
  freed_.wait(lk, [this] { return inFlight_ < limit_; });
}

void PushBudget::Add(size_t bytes) {
  std::lock_guard lk(mu_);
  inFlight_ += bytes;
}

void PushBudget::Release(size_t bytes) {
  {
    std::lock_guard lk(mu_);
    // Releasing 10 with 6 in flight leaves 0, where plain unsigned subtraction would wrap.
    inFlight_ -= std::min(bytes, inFlight_);
  }
  freed_.notify_all();
}

size_t PushBudget::InFlight() const {
  std::lock_guard lk(mu_);
  return inFlight_;
}

}  // namespace vorncli::filesys
