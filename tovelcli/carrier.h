// FtpClient's typed operations over Exec: one request per call, the result
// code split at -10000 (a refused request becomes the error "errno=%d" that
// carries the code). Names, blocks and attributes are carried as given.
#pragma once

#include "tovelcli/ftpclient.h"

namespace tovelcli {

class FtpClient::Carrier final : public WireOps {
 public:
  explicit Carrier(FtpClient& client) : c_(client) {}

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
  // The cached read (cached_read.cc): blocks as stored on the server.
  Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) override;
  Result<uint64_t> Write(uint64_t inode, std::vector<FileBlock>& blocks) override;
  Result<void> Flush(uint64_t inode) override;
  Result<int32_t> Release(uint64_t inode, bool dir) override;
  // Posted (FtpClient::Post): the answer is dropped when it arrives.
  void ReleaseUnwaited(uint64_t inode, bool dir) override;
  // Posted, to a server that announced "exactly-once" only, and only when no
  // other write is under way.
  void EndSessionUnwaited(std::string_view session) override;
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
  Result<ReaddirReply> readdirPages(uint64_t inode);  // Readdir with the paged-listing extension
  // One cached read of the range against `cached` (cached_read.cc).
  Result<std::vector<FileBlock>> cachedReadOnce(uint64_t inode, uint64_t blkofst, uint64_t count,
                                                CachedRange cached, bool& contradicted);

  FtpClient& c_;
};

}  // namespace tovelcli
