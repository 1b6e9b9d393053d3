// CachingRemote: the remote operations of one connection with a metadata
// cache in front (see MetaCache). Lookups, attributes, listings and extended
// attributes are answered from the cache while it knows them; everything else
// goes to the inner operations unchanged, and what comes back fills the cache
// or keeps it exact. Made per connection and dropped with it.
#pragma once

#include <string>
#include <vector>

#include "tovelcli/remote.h"
#include "vorncli/metacache/meta_cache.h"
#include "vorncli/metacache/options.h"

namespace vorncli::metacache {

class CachingRemote final : public tovelcli::RemoteOps {
 public:
  using Instant = tovelcli::Instant;
  using FileBlock = tovelcli::FileBlock;
  template <class T>
  using Result = tovel::Result<T>;

  // Borrows inner, which must outlive this object.
  CachingRemote(tovelcli::RemoteOps& inner, CacheOptions options, CacheLimits limits = {});

  Result<std::optional<proto::Statfs>> GetStatfs() override;
  Result<tovelcli::StatReply> NewNode(const std::string& path, uint32_t mode) override;
  Result<int32_t> RemoveNode(const std::string& path, bool dir) override;
  Result<tovelcli::OpenReply> OpenNode(const std::string& path, bool dir) override;
  Result<tovelcli::ReaddirReply> Readdir(const std::string& path, uint64_t inode) override;
  Result<tovelcli::StatReply> GetStat(const std::string& path, uint64_t inode) override;
  Result<int32_t> Rename(const std::string& oldpath, const std::string& newpath) override;
  Result<void> Truncate(uint64_t inode, uint64_t offset, std::vector<FileBlock>& blocks, uint64_t numBlks,
                        uint64_t size) override;
  Result<std::vector<FileBlock>> Read(uint64_t inode, uint64_t blkofst, uint64_t count) override;
  Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) override;
  Result<uint64_t> Write(uint64_t inode, std::vector<FileBlock>& blocks) override;
  Result<void> Flush(uint64_t inode) override;
  Result<int32_t> Release(uint64_t inode, bool dir) override;
  void ReleaseUnwaited(uint64_t inode, bool dir) override;
  void EndSessionUnwaited(std::string_view session) override { inner_.EndSessionUnwaited(session); }
  Result<int32_t> Setxattr(const std::string& path, const std::string& name, const std::string& value,
                           int32_t flags) override;
  Result<tovelcli::XattrReply> Getxattr(const std::string& path, const std::string& name) override;
  Result<int32_t> Removexattr(const std::string& path, const std::string& name) override;
  Result<tovelcli::ListxattrReply> Listxattr(const std::string& path) override;
  Result<int32_t> Chmod(const std::string& path, uint32_t mode) override;
  Result<int32_t> Utimens(const std::string& path, Instant atime, Instant mtime) override;
  Result<int32_t> Chflags(const std::string& path, uint32_t flags) override;
  Result<int32_t> Setcrtime(const std::string& path, Instant time) override;
  Result<int32_t> Setchgtime(const std::string& path, Instant time) override;

  // Paths whose attributes (or absence) the cache holds now.
  size_t AttrEntries() const { return cache_.AttrEntries(); }

 private:
  // Runs a change of the path's own attributes and drops what it makes stale.
  template <class F>
  Result<int32_t> attrChange(const std::string& path, F&& send);

  tovelcli::RemoteOps& inner_;
  MetaCache cache_;
};

}  // namespace vorncli::metacache
