// MemoryRemote: an in-memory server for cache tests. It keeps a tree of
// directories and files with attributes, sizes and extended attributes and
// answers the remote operations with the codes and attribute changes the
// real server gives (a change sets the change time, a new or removed entry
// touches its directory, a rename sets the moved node's change time). Every
// call is counted by method, so a test can tell which answers came from a
// cache in front of it. It keeps no block contents (Read answers none; sizes
// follow writes and truncations) and answers empty volume figures;
// vorncli/conformance holds the rest to the server's answers. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tovelcli/remote.h"

namespace vorncli::metacache::testing {

class MemoryRemote final : public tovelcli::RemoteOps {
 public:
  using Instant = tovelcli::Instant;
  using FileBlock = tovelcli::FileBlock;
  template <class T>
  using Result = tovel::Result<T>;

  MemoryRemote();

  // ---- test controls ----
  // Calls by method name since the last ResetCounts.
  size_t Count(const std::string& method) const;
  size_t Total() const;
  void ResetCounts();
  // These methods fail as a lost connection would (after changing nothing).
  void Fail(std::set<std::string> methods);
  // Whether NewNode answers carry the new node's attributes (older servers: no).
  void SendNewNodeStat(bool on);
  // Whether attribute changes (Chmod, Utimens, ...) answer the node's new
  // attributes (older servers: no).
  void SendAttrChangeStat(bool on);
  // Called with the method's name after the answer is made and before it is
  // returned, without the lock: lets a test hold an answer on its way.
  void OnAnswer(std::function<void(const std::string&)> hook);
  // The inode at path, 0 when there is none.
  uint64_t InodeOf(const std::string& path) const;

  // ---- RemoteOps ----
  Result<std::optional<proto::Statfs>> GetStatfs() override;
  Result<tovelcli::StatReply> NewNode(const std::string& path, uint32_t mode) override;
  Result<int32_t> RemoveNode(const std::string& path, bool dir) override;
  Result<tovelcli::OpenReply> OpenNode(const std::string& path, bool dir) override;
  Result<tovelcli::ReaddirReply> Readdir(const std::string& path, uint64_t inode) override;
  Result<tovelcli::StatReply> GetStat(const std::string& path, uint64_t inode) override;
  Result<int32_t> Rename(const std::string& oldpath, const std::string& newpath) override;
  Result<void> Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks, uint64_t numBlks,
                        uint64_t size) override;
  Result<std::vector<FileBlock>> Read(uint64_t inode, uint64_t blkofst, uint64_t count) override;
  Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) override;
  Result<uint64_t> Write(uint64_t inode, const std::vector<FileBlock>& blocks) override;
  Result<void> Flush(uint64_t inode) override;
  Result<int32_t> Release(uint64_t inode, bool dir) override;
  void ReleaseUnwaited(uint64_t inode, bool dir) override;
  Result<int32_t> Setxattr(const std::string& path, const std::string& name, const std::string& value,
                           int32_t flags) override;
  Result<tovelcli::XattrReply> Getxattr(const std::string& path, const std::string& name) override;
  Result<int32_t> Removexattr(const std::string& path, const std::string& name) override;
  Result<tovelcli::ListxattrReply> Listxattr(const std::string& path) override;
  Result<tovelcli::StatReply> Chmod(const std::string& path, uint32_t mode) override;
  Result<tovelcli::StatReply> Utimens(const std::string& path, Instant atime, Instant mtime) override;
  Result<tovelcli::StatReply> Chflags(const std::string& path, uint32_t flags) override;
  Result<tovelcli::StatReply> Setcrtime(const std::string& path, Instant time) override;
  Result<tovelcli::StatReply> Setchgtime(const std::string& path, Instant time) override;

 private:
  struct Node {
    proto::Stat stat;
    std::map<std::string, std::string> xattrs;
  };
  struct Found {
    int32_t code = 0;   // 0, or the code of a path that does not resolve
    Node* node = nullptr;
  };

  // Counts the call; an error when it is set to fail.
  std::optional<tovel::Error> enter(const std::string& method);
  void answered(const std::string& method);
  Found resolve(const std::string& path);
  Node* byInode(uint64_t inode);
  std::vector<std::string> childrenOf(const std::string& dir) const;
  void stamp(Node& n, bool content);
  // One call that changes the node at path with apply (when it resolves) and
  // answers the path's code, with the node's new attributes when it sends them.
  tovel::Result<tovelcli::StatReply> changeNode(const std::string& method, const std::string& path,
                                                const std::function<void(Node&)>& apply);
  proto::Stat statOf(const Node& n) const;

  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;  // by normalised path
  uint64_t nextInode_ = 2;
  int64_t clock_ = 1000;
  bool newNodeStat_ = true;
  bool attrChangeStat_ = true;
  std::set<std::string> failing_;
  std::map<std::string, size_t> counts_;
  std::function<void(const std::string&)> onAnswer_;
};

}  // namespace vorncli::metacache::testing
