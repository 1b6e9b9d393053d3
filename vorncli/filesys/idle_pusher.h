// IdlePusher: a thread that runs one check at a fixed period until it is
// destroyed. FileSys uses it to push write-back buffers that no further write
// would push.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vorncli::filesys {

class IdlePusher {
 public:
  // Starts the thread; check runs once per period, the first time one period
  // from now. check must not destroy the pusher.
  IdlePusher(std::chrono::milliseconds period, std::function<void()> check);
  // Wakes the thread and joins it; a check already running finishes first.
  ~IdlePusher();
  IdlePusher(const IdlePusher&) = delete;
  IdlePusher& operator=(const IdlePusher&) = delete;

 private:
  void run();

  const std::chrono::milliseconds period_;
  const std::function<void()> check_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;    // guarded by mu_
  std::thread thread_;   // last: starts once the fields above exist
};

}  // namespace vorncli::filesys
