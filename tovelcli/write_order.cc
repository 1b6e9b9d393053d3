/*
 * Keeps a count per inode of Writes unanswered and waiting, all under mu_. Enter hands that lock
 * to the Turn it returns, Sent releases it once the request is written, and the Turn's destructor
 * reports the outcome through leave, which wakes the waiters.
 */
#include "tovelcli/write_order.h"

#include <utility>

namespace tovelcli {

WriteOrder::Turn::Turn(WriteOrder* order, uint64_t inode, std::unique_lock<std::mutex> lock, bool afterPrevious,
                       std::optional<tovel::Error> refused)
    : order_(order),
      inode_(inode),
      lock_(std::move(lock)),
      afterPrevious_(afterPrevious),
      refused_(std::move(refused)) {}

WriteOrder::Turn::Turn(Turn&& other) noexcept
    : order_(std::exchange(other.order_, nullptr)),
      inode_(other.inode_),
      lock_(std::move(other.lock_)),
      afterPrevious_(other.afterPrevious_),
      refused_(std::move(other.refused_)),
      err_(std::move(other.err_)) {}

WriteOrder::Turn::~Turn() {
  if (!order_) return;
  // leave locks mu_ itself and would deadlock if this Turn still held it.
  Sent();
  order_->leave(inode_, !refused_, refused_ ? refused_ : err_);
}

void WriteOrder::Turn::Sent() {
  if (lock_.owns_lock()) lock_.unlock();
}

WriteOrder::Turn WriteOrder::Enter(uint64_t inode) {
  std::unique_lock lock(mu_);
  Chain& chain = chains_[inode];
  const bool afterPrevious = chain.unanswered + chain.waiting > 0;
  if (afterPrevious && !serverOrders_) {
    ++chain.waiting;
    answered_.wait(lock, [&] { return chains_[inode].unanswered == 0; });
    Chain& now = chains_[inode];
    --now.waiting;
    // A refused Write never enters unanswered, which is why leave gets sent as false and skips the
    // decrement.
    if (now.failed) return Turn(this, inode, std::move(lock), false, now.failed);
    ++now.unanswered;
    return Turn(this, inode, std::move(lock), false, std::nullopt);
  }
  ++chain.unanswered;
  return Turn(this, inode, std::move(lock), afterPrevious && serverOrders_, std::nullopt);
}

void WriteOrder::leave(uint64_t inode, bool sent, std::optional<tovel::Error> err) {
  {
    std::lock_guard lock(mu_);
    auto it = chains_.find(inode);
    if (it == chains_.end()) return;
    Chain& chain = it->second;
    if (sent) --chain.unanswered;
    chain.failed = std::move(err);
    // Erasing also forgets failed, so the next Write of the inode starts fresh.
    if (chain.unanswered == 0 && chain.waiting == 0) chains_.erase(it);
  }
  // Waiters for different inodes share answered_, so waking just one could pick the wrong one.
  answered_.notify_all();
}

}  // namespace tovelcli
