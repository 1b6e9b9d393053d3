/*
 * Numbers changes from one counter, so staleness is a comparison of numbers. Begin hands out the
 * current count as the call's mark; a change recorded later gets a higher number, and Stale or
 * StaleInode finds it above the mark. Each Begin needs one End with the same mark. The last End
 * clears the records, but the counter never goes back.
 */
#include "vorncli/metacache/change_log.h"

#include <iterator>

#include "vorncli/metacache/paths.h"

namespace vorncli::metacache {
namespace {

// Past this many records a call's end drops those no open call can need.
constexpr size_t kPruneAbove = 4096;

template <class M>
void dropUpTo(M& records, uint64_t mark) {
  std::erase_if(records, [mark](const auto& r) { return r.second <= mark; });
}

template <class M, class K>
bool after(const M& records, const K& key, uint64_t mark) {
  auto it = records.find(key);
  return it != records.end() && it->second > mark;
}

}  // namespace

uint64_t ChangeLog::Begin() {
  open_.insert(seq_);
  return seq_;
}

void ChangeLog::End(uint64_t mark) {
  // Calls begun with no change between them share a mark, so one instance is erased; erasing by
  // value would close them all.
  if (auto it = open_.find(mark); it != open_.end()) open_.erase(it);
  if (open_.empty()) {
    paths_.clear();
    subtrees_.clear();
    inodes_.clear();
    return;
  }
  if (paths_.size() + subtrees_.size() + inodes_.size() > kPruneAbove) prune();
}

uint64_t ChangeLog::next() { return ++seq_; }

void ChangeLog::Path(std::string_view path) {
  if (open_.empty()) return;  // no answer on its way can be older than this
  paths_.insert_or_assign(std::string(path), next());
}

void ChangeLog::Subtree(std::string_view path) {
  if (open_.empty()) return;
  subtrees_.insert_or_assign(std::string(path), next());
}

void ChangeLog::Inode(uint64_t inode) {
  if (open_.empty()) return;
  inodes_.insert_or_assign(inode, next());
}

void ChangeLog::All() {
  if (open_.empty()) return;
  all_ = next();
}

bool ChangeLog::Stale(uint64_t mark, std::string_view path) const {
  if (all_ > mark || after(paths_, path, mark)) return true;
  if (subtrees_.empty()) return false;
  // A subtree record on /d makes /d/a/b stale, as the walk climbs through the ancestors.
  for (std::string_view p = path; !p.empty(); p = paths::Parent(p))
    if (after(subtrees_, p, mark)) return true;
  return false;
}

bool ChangeLog::StaleInode(uint64_t mark, uint64_t inode) const {
  return all_ > mark || after(inodes_, inode, mark);
}

void ChangeLog::prune() {
  // With marks 5 and 9 open, record 5 goes and 6 stays, since the older call still needs it.
  uint64_t oldest = *open_.begin();
  dropUpTo(paths_, oldest);
  dropUpTo(subtrees_, oldest);
  dropUpTo(inodes_, oldest);
}

}  // namespace vorncli::metacache
