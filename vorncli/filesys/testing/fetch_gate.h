// Test helpers for read-ahead in the background: waiting until a record's
// fetches have come back, and a gate that holds back the fetches sent by the
// worker threads while the test thread's own requests pass.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vorncli/filesys/filesys.h"

namespace vorncli::filesys::testing {

// Waits (at most 10 s) until no read-ahead fetch of f is under way.
inline bool settleFetches(file_t& f) {
  std::unique_lock lock(f.mu);
  return f.settled.wait_for(lock, std::chrono::seconds(10), [&] { return f.fetches.Count() == 0; });
}

// Wraps a CachedRead hook: a call from another thread than the one that made
// the gate takes its answer at once (the server's bytes as they are then) and
// is held until Open; calls of the test thread pass. The hook stays valid
// after the gate is gone (it then holds nothing back).
class FetchGate {
 public:
  using Serve = std::function<tovel::Result<std::vector<tovelcli::FileBlock>>(uint64_t, uint64_t, uint64_t)>;

  explicit FetchGate(Serve serve) : serve_(std::move(serve)) {}
  ~FetchGate() { Open(); }
  FetchGate(const FetchGate&) = delete;
  FetchGate& operator=(const FetchGate&) = delete;

  Serve Hook() {
    return [serve = serve_, state = state_, owner = std::this_thread::get_id()](uint64_t inode, uint64_t first,
                                                                                uint64_t count) {
      auto answer = serve(inode, first, count);
      if (std::this_thread::get_id() == owner) return answer;
      std::unique_lock lk(state->mu);
      ++state->held;
      state->changed.notify_all();
      state->changed.wait(lk, [&] { return state->open; });
      return answer;
    };
  }

  void Open() {
    std::lock_guard lk(state_->mu);
    state_->open = true;
    state_->changed.notify_all();
  }

  // Waits (at most 10 s) until n calls have been held.
  bool WaitHeld(size_t n) {
    std::unique_lock lk(state_->mu);
    return state_->changed.wait_for(lk, std::chrono::seconds(10), [&] { return state_->held >= n; });
  }

  size_t Held() {
    std::lock_guard lk(state_->mu);
    return state_->held;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool open = false;
    size_t held = 0;
  };
  Serve serve_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vorncli::filesys::testing
