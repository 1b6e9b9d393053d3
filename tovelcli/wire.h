// The remote operations as they travel: the same calls as RemoteOps, but
// every name, block and extended attribute is carried exactly as given and
// answered exactly as the server sent it. The sealing layer (tovelcli/seal)
// turns plain values into these and back; below it, the block cache layer,
// the link and the carrier (carrier.h, over FtpClient) implement them. A
// layer that changes only some calls derives from WireForward.
//
// Differences from RemoteOps:
// - paths, xattr names and values, and block data are sealed values;
// - Readdir's node names and Listxattr's names come back sealed;
// - Read and CachedRead return blocks as stored on the server; the block
//   cache layer keeps its store in those stored bytes;
// - CachedReadByDigests: the cached read's own request and answer.
#pragma once

#include <memory>

#include "tovelcli/remote.h"
#include "tovelcli/ticket.h"

namespace tovelcli {

class WireOps {
 public:
  virtual ~WireOps() = default;

  virtual Result<std::optional<proto::Statfs>> GetStatfs() = 0;
  // The result code and, from a server that sends them, the new node's
  // attributes.
  virtual Result<StatReply> NewNode(const std::string& path, uint32_t mode) = 0;
  virtual Result<int32_t> RemoveNode(const std::string& path, bool dir) = 0;
  virtual Result<OpenReply> OpenNode(const std::string& path, bool dir) = 0;
  // Only the inode travels: the path is not carried (the sealing layer
  // passes it empty rather than seal it for nothing).
  virtual Result<ReaddirReply> Readdir(const std::string& path, uint64_t inode) = 0;
  virtual Result<StatReply> GetStat(const std::string& path, uint64_t inode) = 0;
  virtual Result<int32_t> Rename(const std::string& oldpath, const std::string& newpath) = 0;
  // Blocks as sealed; the caller's blocks are never changed, so a layer that
  // sends them again (the link) sends the same bytes.
  virtual Result<void> Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks,
                                uint64_t numBlks, uint64_t size) = 0;
  virtual Result<std::vector<FileBlock>> Read(uint64_t inode, uint64_t blkofst, uint64_t count) = 0;
  virtual Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) = 0;
  // The cached read as the block cache layer asks it (the request lists the
  // digests of the blocks it holds) and as the server answers it (each block
  // with its bytes or its digest only): the request is carried unchanged,
  // the answer's result code and block indexes are checked.
  virtual Result<proto::CachedReadRes> CachedReadByDigests(const proto::CachedRead& req) = 0;
  virtual Result<uint64_t> Write(uint64_t inode, const std::vector<FileBlock>& blocks) = 0;
  virtual Result<void> Flush(uint64_t inode) = 0;
  virtual Result<int32_t> Release(uint64_t inode, bool dir) = 0;
  // A Release whose answer nobody waits for: written before it returns, so
  // it goes out ahead of every later request; its answer and any failure
  // are dropped.
  virtual void ReleaseUnwaited(uint64_t inode, bool dir) = 0;
  // As RemoteOps::EndSessionUnwaited.
  virtual void EndSessionUnwaited(std::string_view /*session*/) {}
  // These operations for one attempt of a data-changing call: the first
  // data-changing request sent through the view carries `ticket` (to a
  // server that speaks "exactly-once"); a second one in the same attempt (no
  // operation sends one today) goes without, rather than under a number the
  // server has recorded for the first. Only the carrier makes views; every
  // other layer has none (nullptr), and forwarding layers do not pass this
  // on, since a view of the layer below would skip them. Valid while this
  // object lives; the session `ticket` names must outlive the view.
  virtual std::unique_ptr<WireOps> Ticketed(const Ticket& /*ticket*/) { return nullptr; }
  virtual Result<int32_t> Setxattr(const std::string& path, const std::string& name, const std::string& value,
                                   int32_t flags) = 0;
  virtual Result<XattrReply> Getxattr(const std::string& path, const std::string& name) = 0;
  virtual Result<int32_t> Removexattr(const std::string& path, const std::string& name) = 0;
  virtual Result<ListxattrReply> Listxattr(const std::string& path) = 0;
  // Attribute changes: the result code and, from a server that sends them,
  // the node's attributes after the change.
  virtual Result<StatReply> Chmod(const std::string& path, uint32_t mode) = 0;
  virtual Result<StatReply> Utimens(const std::string& path, Instant atime, Instant mtime) = 0;
  virtual Result<StatReply> Chflags(const std::string& path, uint32_t flags) = 0;
  virtual Result<StatReply> Setcrtime(const std::string& path, Instant time) = 0;
  virtual Result<StatReply> Setchgtime(const std::string& path, Instant time) = 0;
};

}  // namespace tovelcli
