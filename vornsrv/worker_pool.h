// A fixed set of threads serving requests, each with its own Store (its own
// database connection and cached statements).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vornsrv/store.h"

namespace vornsrv {

class WorkerPool {
 public:
  using Job = std::function<void(Store&)>;

  // Takes one store per thread.
  explicit WorkerPool(std::vector<std::unique_ptr<Store>> stores);
  ~WorkerPool();  // runs the queued jobs, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Job job);

 private:
  void Work(Store& store);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Store>> stores_;
  std::vector<std::thread> threads_;
};

}  // namespace vornsrv
