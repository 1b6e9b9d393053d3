/*
 * Keeps refusals only: Record erases an inode on kOk, so RefusalFor takes a missing entry to mean
 * that nothing stands in the way.
 */
#include "vornsrv/push_chains.h"

namespace vornsrv {

Code PushChains::RefusalFor(uint64_t inode) const {
  std::lock_guard lock(mu_);
  auto it = refused_.find(inode);
  return it == refused_.end() ? kOk : it->second;
}

void PushChains::Record(uint64_t inode, Code outcome) {
  std::lock_guard lock(mu_);
  if (outcome == kOk) {
    refused_.erase(inode);
    return;
  }
  // An inode already present adds no entry, so it never causes the clearing.
  if (refused_.size() >= kMaxRefused && !refused_.contains(inode)) refused_.clear();
  refused_[inode] = outcome;
}

}  // namespace vornsrv
