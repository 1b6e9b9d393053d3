// The idle pusher's thread: a wait on a condition variable with a time-out, so
// that destruction wakes it at once instead of after the period.
#include "vorncli/filesys/idle_pusher.h"

#include <utility>

namespace vorncli::filesys {

IdlePusher::IdlePusher(std::chrono::milliseconds period, std::function<void()> check)
    : period_(period), check_(std::move(check)), thread_([this] { run(); }) {}

IdlePusher::~IdlePusher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void IdlePusher::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (cv_.wait_for(lk, period_, [this] { return stop_; })) return;
    // The check runs without the pusher's lock: it may take long (a push that
    // waits for the server) and destruction must still be able to ask to stop.
    lk.unlock();
    check_();
    lk.lock();
  }
}

}  // namespace vorncli::filesys
