// SealedRemote: the remote operations in plain text (RemoteOps) over sealed
// ones (WireOps). Every path component, block and extended attribute is
// sealed with the account's content format before it goes down, and what
// comes back is opened; nothing below knows a cipher. Blocks are sealed into
// new ones: the caller's stay as they are.
//
// Below it: the block cache layer (tovelcli/block_cache_layer.h), then the
// link and the carrier of the connection there is. Above it: the metadata
// cache (vorncli/metacache). Lives as long as the volume, with one content
// key; each sign-in sets the format its server announced (SetFormat). A call
// seals and opens with the format it started with. Safe to call from any
// number of threads; formatMu_ guards only the exchange of the format and is
// never held across a call below.
//
// Failures to open (a block, name or value that does not authenticate, or is
// not valid base64url): the call fails with the cipher's error and one log
// line naming the inode and block index (or attribute); the file system then
// answers -EIO. Nothing wrong is ever returned as data.
//
// Extended-attribute values in v2 are bound to the file's inode, but the
// calls carry only a path: Setxattr asks the server for the path's inode
// first (GetStat by path), and Getxattr does so after a value came back (a
// missing attribute costs nothing extra). A rename between the two requests
// binds or reads the value under the other file's inode: the value then does
// not open (-EIO) rather than being taken for another file's. Binding to the
// inode keeps values readable after a rename, which a path would not.
#pragma once

#include <memory>
#include <mutex>

#include "tovelcli/remote.h"
#include "tovelcli/seal/format.h"
#include "tovelcli/wire.h"

namespace tovelcli::seal {

// A call before any format was set.
inline constexpr char kNoContentFormat[] = "no content format";

class SealedRemote final : public RemoteOps {
 public:
  // The layer of `format` over `wire` (which must outlive it), keyed by the
  // account's 32-byte content key (copied).
  static Result<std::unique_ptr<SealedRemote>> Make(WireOps& wire, const tovel::crypt::Key& contentKey,
                                                    Format format);
  // format may be null: calls then fail (kNoContentFormat) until SetFormat.
  SealedRemote(WireOps& wire, std::unique_ptr<ContentFormat> format);

  // The format of calls from now on (the same content key, the format the
  // server of a new connection announced). Calls under way keep theirs.
  void SetFormat(std::unique_ptr<ContentFormat> format);
  // The format set (there must be one).
  Format format() const;

  // How many entries the root directory has and how many of their names open
  // with this layer's key: none of several opening says the key is not the
  // account's. Nothing is logged for a name that does not open.
  struct RootNames {
    size_t entries = 0;
    size_t opened = 0;
  };
  Result<RootNames> CountRootNames();
  // The same over `wire` (one connection's carrier, before it serves the
  // volume) with `format`.
  static Result<RootNames> CountRootNames(WireOps& wire, const ContentFormat& format);

  Result<std::optional<proto::Statfs>> GetStatfs() override;
  Result<StatReply> NewNode(const std::string& path, uint32_t mode) override;
  Result<int32_t> RemoveNode(const std::string& path, bool dir) override;
  Result<OpenReply> OpenNode(const std::string& path, bool dir) override;
  Result<ReaddirReply> Readdir(const std::string& path, uint64_t inode) override;
  Result<StatReply> GetStat(const std::string& path, uint64_t inode) override;
  Result<int32_t> Rename(const std::string& oldpath, const std::string& newpath) override;
  Result<void> Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks, uint64_t numBlks,
                        uint64_t size) override;
  Result<std::vector<FileBlock>> Read(uint64_t inode, uint64_t blkofst, uint64_t count) override;
  Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) override;
  Result<uint64_t> Write(uint64_t inode, const std::vector<FileBlock>& blocks) override;
  Result<void> Flush(uint64_t inode) override;
  Result<int32_t> Release(uint64_t inode, bool dir) override;
  void ReleaseUnwaited(uint64_t inode, bool dir) override;
  void EndSessionUnwaited(std::string_view session) override { wire_.EndSessionUnwaited(session); }
  Result<int32_t> Setxattr(const std::string& path, const std::string& name, const std::string& value,
                           int32_t flags) override;
  Result<XattrReply> Getxattr(const std::string& path, const std::string& name) override;
  Result<int32_t> Removexattr(const std::string& path, const std::string& name) override;
  Result<ListxattrReply> Listxattr(const std::string& path) override;
  Result<StatReply> Chmod(const std::string& path, uint32_t mode) override;
  Result<StatReply> Utimens(const std::string& path, Instant atime, Instant mtime) override;
  Result<StatReply> Chflags(const std::string& path, uint32_t flags) override;
  Result<StatReply> Setcrtime(const std::string& path, Instant time) override;
  Result<StatReply> Setchgtime(const std::string& path, Instant time) override;

 private:
  std::shared_ptr<const ContentFormat> current() const;
  // The sealed blocks of `inode` (an empty block stays empty).
  static Result<std::vector<FileBlock>> sealBlocks(const ContentFormat& format, uint64_t inode,
                                                   const std::vector<FileBlock>& blocks);
  // Opens every non-empty block of `inode` in place; logs the first failure.
  static Result<std::vector<FileBlock>> openBlocks(const ContentFormat& format, uint64_t inode,
                                                   Result<std::vector<FileBlock>> sealed);
  // The inode a sealed path names now (v2 attribute values are bound to it);
  // a result code other than 0 comes back as the code.
  static Result<std::pair<int32_t, uint64_t>> inodeOf(WireOps& wire, const std::string& sealedPath);

  WireOps& wire_;
  mutable std::mutex formatMu_;
  std::shared_ptr<const ContentFormat> format_;  // under formatMu_
};

}  // namespace tovelcli::seal
