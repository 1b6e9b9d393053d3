// The signal queue of the connection loop: capacity 1, several producers, one
// consumer at a time. The interrupt and terminate signals and the mount step
// post into it; the multiplexer loop of each connection takes from it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tovelcli {

class SignalQueue {
 public:
  SignalQueue();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // System delivery: dropped (false) when the queue is full. Async-signal-safe
  // (an atomic exchange and an eventfd write), so it may run in a handler.
  bool TryPost(int sig);
  // The mount step: waits until there is room.
  void Post(int sig);
  // Non-blocking check of the connection loop.
  std::optional<int> TryTake();
  // Waits up to timeout for a signal (the connection loop's pause between dials).
  std::optional<int> TakeFor(std::chrono::milliseconds timeout);

  // Readable (poll POLLIN) whenever a signal may be waiting; a waiter that
  // polls it must call TryTake afterwards, which also drains it.
  int WaitFd() const { return fd_; }

 private:
  static constexpr int kEmpty = -1;
  std::atomic<int> slot_{kEmpty};
  int fd_;  // eventfd
  std::mutex mu_;
  std::condition_variable room_;
};

}  // namespace tovelcli
