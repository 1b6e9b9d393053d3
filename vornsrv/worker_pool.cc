/*
 * Queues jobs under one mutex and hands them in order of arrival to threads that each keep one
 * Store to themselves.
 */
#include "vornsrv/worker_pool.h"

namespace vornsrv {

WorkerPool::WorkerPool(std::vector<std::unique_ptr<Store>> stores) : stores_(std::move(stores)) {
  for (auto& s : stores_) threads_.emplace_back([this, st = s.get()] { Work(*st); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::Work(Store& store) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Woken with nothing queued means stopping, so jobs left at shutdown still run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run without the lock, so other threads can take jobs meanwhile.
    job(store);
  }
}

}  // namespace vornsrv
