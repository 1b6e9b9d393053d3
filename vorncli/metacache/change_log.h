// Changes seen while calls are on their way to the server. An answer that
// left the server before one of this client's own changes landed must not be
// stored over it: a call notes where the log stood when it began, and what it
// brings back is stored only if nothing it describes changed since. Records
// are kept only while a call that began before them is still out. Not
// thread-safe; the cache's lock covers it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorncli::metacache {

class ChangeLog {
 public:
  // A call begins: its mark.
  uint64_t Begin();
  // The call with this mark has ended.
  void End(uint64_t mark);

  // Something about this path changed: its attributes, its presence, its
  // listing or its extended attributes.
  void Path(std::string_view path);
  // The path and everything below it changed.
  void Subtree(std::string_view path);
  // The node with this inode changed (its contents, its size, its times).
  void Inode(uint64_t inode);
  // Anything may have changed.
  void All();

  // Whether the path, or a subtree holding it, changed after mark.
  bool Stale(uint64_t mark, std::string_view path) const;
  bool StaleInode(uint64_t mark, uint64_t inode) const;

 private:
  uint64_t next();
  void prune();

  uint64_t seq_ = 0;
  uint64_t all_ = 0;
  std::multiset<uint64_t> open_;  // marks of the calls still out
  std::map<std::string, uint64_t, std::less<>> paths_;
  std::map<std::string, uint64_t, std::less<>> subtrees_;
  std::unordered_map<uint64_t, uint64_t> inodes_;
};

}  // namespace vorncli::metacache
