/*
 * Holds block writes at a gate so that a test can see which arrived and which took effect.
 * GatedBlocks::Write passes Enter, runs the inner write and then reports to Stored. One condition
 * variable serves both tests awaiting arrivals and writers awaiting release, hence notify_all.
 */
#include "vornsrv/testing/held_store.h"

namespace vornsrv::testing {

void WriteGate::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void WriteGate::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

bool WriteGate::WaitEntered(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return entered_.size() >= n; });
}

size_t WriteGate::Entered() {
  std::lock_guard lock(mu_);
  return entered_.size();
}

std::vector<std::string> WriteGate::EnteredOrder() {
  std::lock_guard lock(mu_);
  return entered_;
}

std::vector<std::string> WriteGate::StoredOrder() {
  std::lock_guard lock(mu_);
  return stored_;
}

void WriteGate::Enter(const std::string& tag) {
  std::unique_lock lock(mu_);
  entered_.push_back(tag);
  cv_.notify_all();
  // The wait gives up mu_, so further writes can arrive and Release can clear the flag.
  cv_.wait(lock, [&] { return !held_; });
}

void WriteGate::Stored(const std::string& tag) {
  std::lock_guard lock(mu_);
  stored_.push_back(tag);
}

Out<uint64_t> GatedBlocks::Write(uint64_t a, uint64_t i, std::span<const BlockIn> blocks, Time t) {
  std::string tag = blocks.empty() ? std::string() : std::string(blocks.front().data);
  gate_->Enter(tag);
  auto r = inner_.Write(a, i, blocks, t);
  // A failed write stays in the entered order only.
  if (r) gate_->Stored(tag);
  return r;
}

}  // namespace vornsrv::testing
