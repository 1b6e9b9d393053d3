/*
 * Keeps the list of open files and, when their cached blocks together exceed the limit, trims
 * those above an equal share. Leave waits on mu_, so no record drops out of the list while Settle
 * walks it.
 */
#include "vorncli/filesys/read_budget.h"

#include <algorithm>

#include "vorncli/filesys/file.h"

namespace vorncli::filesys {

void ReadBudget::Join(file_t* f) {
  std::lock_guard lk(mu_);
  files_.push_back(f);
}

void ReadBudget::Leave(file_t* f) {
  std::lock_guard lk(mu_);
  std::erase(files_, f);
}

size_t ReadBudget::Share() {
  std::lock_guard lk(mu_);
  return shareOf();
}

void ReadBudget::Settle(file_t& f) {
  if (Held() <= limit_) return;
  std::lock_guard lk(mu_);
  const size_t share = shareOf();
  // The reading file first: it gives up no more than the excess, and keeps its share.
  const size_t excess = Held() - std::min(Held(), limit_);
  const size_t own = f.rdBuf.Size();
  if (own > share) f.rdBuf.Trim(own - std::min(own - share, excess));
  for (file_t* other : files_) {
    if (other == &f) continue;
    std::unique_lock theirs(other->mu, std::try_to_lock);
    if (!theirs.owns_lock()) continue;
    // Read afresh for each file, since earlier trims may already have sufficed.
    const size_t held = Held();
    if (held <= limit_) return;
    const size_t over = held - limit_;
    const size_t size = other->rdBuf.Size();
    // With limit 64 and files of 50 and 44 blocks, the reader drops to 32; 12 remain over, so this
    // one keeps 32.
    if (size > share) other->rdBuf.Trim(size - std::min(size - share, over));
  }
}

}  // namespace vorncli::filesys
