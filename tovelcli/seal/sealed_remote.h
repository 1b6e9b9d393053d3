// SealedRemote: the remote operations in plain text over a carrier of sealed
// ones. Every path component, block and extended attribute is sealed with
// the account's content format before it is handed to the carrier, and what
// comes back is opened; the carrier (FtpClient's Wire()) knows no cipher.
// One SealedRemote per signed-in connection, made after sign-in with the
// format the server announced. Safe to call from any number of threads.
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

#include "tovelcli/remote.h"
#include "tovelcli/seal/format.h"
#include "tovelcli/wire.h"

namespace tovelcli::seal {

class SealedRemote final : public RemoteOps {
 public:
  // The layer of `format` over `wire` (which must outlive it), keyed by the
  // account's 32-byte content key (copied).
  static Result<std::unique_ptr<SealedRemote>> Make(WireOps& wire, const tovel::crypt::Key& contentKey,
                                                    Format format);
  SealedRemote(WireOps& wire, std::unique_ptr<ContentFormat> format);

  Format format() const { return format_->Id(); }

  // How many entries the root directory has and how many of their names open
  // with this layer's key: none of several opening says the key is not the
  // account's. Nothing is logged for a name that does not open.
  struct RootNames {
    size_t entries = 0;
    size_t opened = 0;
  };
  Result<RootNames> CountRootNames();

  Result<std::optional<proto::Statfs>> GetStatfs() override;
  Result<StatReply> NewNode(const std::string& path, uint32_t mode) override;
  Result<int32_t> RemoveNode(const std::string& path, bool dir) override;
  Result<OpenReply> OpenNode(const std::string& path, bool dir) override;
  Result<ReaddirReply> Readdir(const std::string& path, uint64_t inode) override;
  Result<StatReply> GetStat(const std::string& path, uint64_t inode) override;
  Result<int32_t> Rename(const std::string& oldpath, const std::string& newpath) override;
  Result<void> Truncate(uint64_t inode, uint64_t offset, std::vector<FileBlock>& blocks, uint64_t numBlks,
                        uint64_t size) override;
  Result<std::vector<FileBlock>> Read(uint64_t inode, uint64_t blkofst, uint64_t count) override;
  Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) override;
  Result<uint64_t> Write(uint64_t inode, std::vector<FileBlock>& blocks) override;
  Result<void> Flush(uint64_t inode) override;
  Result<int32_t> Release(uint64_t inode, bool dir) override;
  void ReleaseUnwaited(uint64_t inode, bool dir) override;
  void EndSessionUnwaited(std::string_view session) override { wire_.EndSessionUnwaited(session); }
  Result<int32_t> Setxattr(const std::string& path, const std::string& name, const std::string& value,
                           int32_t flags) override;
  Result<XattrReply> Getxattr(const std::string& path, const std::string& name) override;
  Result<int32_t> Removexattr(const std::string& path, const std::string& name) override;
  Result<ListxattrReply> Listxattr(const std::string& path) override;
  Result<int32_t> Chmod(const std::string& path, uint32_t mode) override;
  Result<int32_t> Utimens(const std::string& path, Instant atime, Instant mtime) override;
  Result<int32_t> Chflags(const std::string& path, uint32_t flags) override;
  Result<int32_t> Setcrtime(const std::string& path, Instant time) override;
  Result<int32_t> Setchgtime(const std::string& path, Instant time) override;

 private:
  // Seals every non-empty block of `inode` in place (plain in, sealed out).
  Result<void> sealBlocks(uint64_t inode, std::vector<FileBlock>& blocks);
  // Opens every non-empty block of `inode` in place; logs the first failure.
  Result<std::vector<FileBlock>> openBlocks(uint64_t inode, Result<std::vector<FileBlock>> sealed);
  // The inode a sealed path names now (v2 attribute values are bound to it);
  // a result code other than 0 comes back as the code.
  Result<std::pair<int32_t, uint64_t>> inodeOf(const std::string& sealedPath);

  WireOps& wire_;
  const std::unique_ptr<ContentFormat> format_;
};

}  // namespace tovelcli::seal
