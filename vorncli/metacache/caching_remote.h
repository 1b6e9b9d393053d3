// CachingRemote: the plain-text remote operations with a metadata cache in
// front (see MetaCache). Lookups, attributes, listings and extended
// attributes are answered from the cache while it knows them; everything else
// goes to the inner operations unchanged (RemoteForward), and what comes back
// fills the cache or keeps it exact.
//
// Below it: the sealing layer (seal::SealedRemote). Above it: FileSys. Lives
// as long as the volume; the cache itself lasts one connection: Reset drops
// everything it holds and starts afresh with the options of the next one
// (the main flow resets it when a connection is lost and when the next one
// signs in). A call keeps the cache it started with to its end, so what it
// learns from an old connection never enters a new cache. mu_ guards only
// the exchange of the cache and is never held across a call below.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovelcli/remote_forward.h"
#include "vorncli/metacache/meta_cache.h"
#include "vorncli/metacache/options.h"

namespace vorncli::metacache {

class CachingRemote final : public tovelcli::RemoteForward {
 public:
  using Instant = tovelcli::Instant;
  using FileBlock = tovelcli::FileBlock;
  template <class T>
  using Result = tovel::Result<T>;

  // Borrows inner, which must outlive this object.
  CachingRemote(tovelcli::RemoteOps& inner, CacheOptions options, CacheLimits limits = {});

  Result<tovelcli::StatReply> NewNode(const std::string& path, uint32_t mode) override;
  Result<int32_t> RemoveNode(const std::string& path, bool dir) override;
  Result<tovelcli::OpenReply> OpenNode(const std::string& path, bool dir) override;
  Result<tovelcli::ReaddirReply> Readdir(const std::string& path, uint64_t inode) override;
  Result<tovelcli::StatReply> GetStat(const std::string& path, uint64_t inode) override;
  Result<int32_t> Rename(const std::string& oldpath, const std::string& newpath) override;
  Result<void> Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks, uint64_t numBlks,
                        uint64_t size) override;
  Result<uint64_t> Write(uint64_t inode, const std::vector<FileBlock>& blocks) override;
  Result<void> Flush(uint64_t inode) override;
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

  // Drops everything the cache holds; calls from now on use a fresh one
  // made with options (and the limits given at construction).
  void Reset(CacheOptions options);

  // Paths whose attributes (or absence) the cache holds now.
  size_t AttrEntries() const { return hold()->AttrEntries(); }

 private:
  // Runs a change of the path's own attributes: keeps the attributes the
  // server answered, else drops what the change makes stale.
  template <class F>
  Result<tovelcli::StatReply> attrChange(const std::string& path, F&& send);

  std::shared_ptr<MetaCache> hold() const;  // the cache of a call

  const CacheLimits limits_;
  mutable std::mutex mu_;
  std::shared_ptr<MetaCache> current_;  // under mu_
};

}  // namespace vorncli::metacache
