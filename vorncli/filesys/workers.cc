/*
 * Post queues a job under mu_ and wakes one thread; run() takes it out and calls it unlocked, so
 * jobs overlap.
 */
#include "vorncli/filesys/workers.h"

#include <utility>

namespace vorncli::filesys {

Workers::Workers(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

Workers::~Workers() {
  {
    // Set under mu_, so a thread between checking the flag and sleeping cannot miss the wake-up
    // and hang join.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Workers::Post(std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void Workers::run() {
  for (;;) {
    // Scoped to one pass, so a job's captures are freed before the next wait.
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and every job has run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace vorncli::filesys
