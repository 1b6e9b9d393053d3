// Carrier: the remote operations of one signed-in connection as they travel
// (WireOps), one request per call through FtpClient::Exec, the result code
// split at -10000 (a refused request becomes the error "errno=%d" that
// carries the code). Names, blocks and attributes are carried as given.
//
// Below it: the connection's FtpClient, which carries requests and nothing
// else. Above it: the link (vorncli/link), which hands each call to the
// carrier of the connection there is. Made per connection from the
// connection's client and what the server said at sign-in (the extensions
// it speaks); lives as long as the connection (the link's calls hold a share
// of it).
//
// What the server's extensions change here: "readdir-pages" lists a
// directory in pages; "exactly-once" puts the ticket of the link's call
// (ticket.h) on its data-changing request, through a view made per attempt
// (Ticketed); "ordered-pushes" lets a Write of a file go out while an
// earlier one of it is unanswered (write_order.h).
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "tovelcli/ftpclient.h"
#include "tovelcli/wire.h"
#include "tovelcli/write_order.h"

namespace tovelcli {

class Carrier final : public WireOps {
 public:
  // Borrows client, which must outlive the carrier.
  Carrier(FtpClient& client, const SigninAnswer& answer);

  Result<std::optional<proto::Statfs>> GetStatfs() override;
  Result<StatReply> NewNode(const std::string& path, uint32_t mode) override;
  Result<int32_t> RemoveNode(const std::string& path, bool dir) override;
  Result<OpenReply> OpenNode(const std::string& path, bool dir) override;
  // Only the inode is sent; the path is not.
  Result<ReaddirReply> Readdir(const std::string& path, uint64_t inode) override;
  Result<StatReply> GetStat(const std::string& path, uint64_t inode) override;
  Result<int32_t> Rename(const std::string& oldpath, const std::string& newpath) override;
  Result<void> Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks, uint64_t numBlks,
                        uint64_t size) override;
  Result<std::vector<FileBlock>> Read(uint64_t inode, uint64_t blkofst, uint64_t count) override;
  // A cached read that lists no cached block: every block comes with its
  // bytes (one that comes as a digest only is an error, kNotInCache).
  Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) override;
  Result<proto::CachedReadRes> CachedReadByDigests(const proto::CachedRead& req) override;
  Result<uint64_t> Write(uint64_t inode, const std::vector<FileBlock>& blocks) override;
  Result<void> Flush(uint64_t inode) override;
  Result<int32_t> Release(uint64_t inode, bool dir) override;
  // Posted (FtpClient::Post): the answer is dropped when it arrives.
  void ReleaseUnwaited(uint64_t inode, bool dir) override;
  // Posted, to a server that announced "exactly-once" only, and only when no
  // other write is under way.
  void EndSessionUnwaited(std::string_view session) override;
  // A copy of this carrier that lends `ticket` to its first data-changing
  // request; for one attempt, on one thread.
  std::unique_ptr<WireOps> Ticketed(const Ticket& ticket) override;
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
  // The ticket fields for req: the view's ticket, the first time a request
  // that takes one asks (empty otherwise).
  std::string takeTicket(const google::protobuf::Message& req);
  // The answer of a request (sent: how its exchange went), split at the
  // threshold: the response on success, else the error.
  template <class Res>
  static Result<Res> splitAtThreshold(Result<void> sent, Res res);
  // Exec with the call's ticket when it takes one, then the threshold: the
  // response on success, else the error.
  // blocks: the request's last field, the FileBlocks `blocksField`, sent
  // straight from the caller's records (FtpClient::ExecWithBlocks).
  template <class Res, class Req>
  Result<Res> roundtrip(const Req& req, uint32_t blocksField = 0, std::span<const FileBlock> blocks = {});
  // roundtrip for a request whose answer is its result code alone.
  template <class Res, class Req>
  Result<int32_t> codeOf(const Req& req);
  // roundtrip for a request answered by its result code and, from a server
  // that sends them, a node's attributes.
  template <class Res, class Req>
  Result<StatReply> statOf(const Req& req);
  Result<ReaddirReply> readdirPages(uint64_t inode);  // Readdir with the paged-listing extension

  Carrier(const Carrier& base, const Ticket& ticket);  // a ticketed view

  FtpClient& c_;
  const bool readdirPages_;
  const bool exactlyOnce_;
  const std::shared_ptr<WriteOrder> writes_;  // the connection's, shared with its views
  std::optional<Ticket> ticket_;  // a view's, until its first data-changing request takes it
};

}  // namespace tovelcli
