// A fixed pool of threads that run posted jobs in the background: the pushes
// of write-behind and the fetches of read-ahead run here, so that the caller
// of a write or read goes on while the round trip is under way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorncli::filesys {

class Workers {
 public:
  // threads: how many jobs run at once (a job may wait a whole round trip).
  explicit Workers(size_t threads);
  // Runs every job already posted, then joins the threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues job; jobs start in the order they were posted.
  void Post(std::function<void()> job);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started once the rest exists
};

}  // namespace vorncli::filesys
