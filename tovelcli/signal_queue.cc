/*
 * Hands one signal number at a time from its producers to a consumer. The atomic slot alone
 * decides whether a signal is present; the eventfd only wakes pollers. Post sleeps on the
 * condition variable until TryTake empties the slot.
 */
#include "tovelcli/signal_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "tovellib/log.h"

namespace tovelcli {

SignalQueue::SignalQueue() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) VFATAL("eventfd: {}", errno);
}

SignalQueue::~SignalQueue() { ::close(fd_); }

bool SignalQueue::TryPost(int sig) {
  int empty = kEmpty;
  if (!slot_.compare_exchange_strong(empty, sig)) return false;
  uint64_t one = 1;
  // Written after the slot is filled; the other way round, a woken consumer could drain the
  // wake-up and find no signal.
  ssize_t ignored = ::write(fd_, &one, sizeof one);
  (void)ignored;
  return true;
}

void SignalQueue::Post(int sig) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return TryPost(sig); });
}

std::optional<int> SignalQueue::TryTake() {
  uint64_t count;
  ssize_t ignored = ::read(fd_, &count, sizeof count);  // drain; the slot is the truth
  (void)ignored;
  int sig = slot_.exchange(kEmpty);
  if (sig == kEmpty) return std::nullopt;
  {
    std::lock_guard lock(mu_);  // a Post between its check and its wait sees the room
  }
  room_.notify_all();
  return sig;
}

std::optional<int> SignalQueue::TakeFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto sig = TryTake()) return sig;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // 29.6 ms left truncates to 29, so the extra millisecond carries a quiet wait past the
    // deadline.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

}  // namespace tovelcli
