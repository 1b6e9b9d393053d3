// The remote operations the mounted file system needs, as a narrow interface
// in plain text: the metadata cache (vorncli/metacache) and the sealing layer
// (seal::SealedRemote) implement it, tests implement it in memory. A layer
// that changes only some calls derives from RemoteForward (remote_forward.h).
//
// Conventions (shared by every implementation):
// - A failed call (send, time-out, discard, decode, decrypt, or a refused
//   request with code <= -10000, reported as "errno=%d" with Error.code set
//   to the code) is an error value.
// - Otherwise the reply's result code is returned as is (0, or -1 .. -9999).
// - Names, block data and extended attributes cross this interface in plain
//   text; the sealing layer seals them in the account's content format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovellib/error.h"
#include "tovellib/proto/packet.pb.h"
#include "tovellib/refusal.h"
#include "tovellib/time_convert.h"

namespace tovelcli {

using tovel::Result;

// The error of a refused request (code <= -10000): the text "errno=%d", and
// the code itself so that the file system can tell quota exceeded or a full
// disk from any other failure.
inline tovel::Error RefusalError(int32_t code) { return tovel::Error{"errno=" + std::to_string(code), code}; }

using tovel::Instant;

// One block: its index in the file and its bytes (at most 4096 in plain text).
struct FileBlock {
  uint64_t offset = 0;
  std::string data;
  bool operator==(const FileBlock&) const = default;
};

struct StatReply {
  int32_t code = 0;
  std::optional<proto::Stat> stat;  // absent when the reply carried none
};

struct OpenReply {
  int32_t code = 0;
  uint64_t inode = 0;
};

struct ReaddirReply {
  int32_t code = 0;
  std::optional<proto::Stat> stat;  // the directory itself
  std::vector<proto::Node> nodes;   // names already decrypted
};

struct XattrReply {
  int32_t code = 0;
  std::string value;
};

struct ListxattrReply {
  int32_t code = 0;
  std::vector<std::string> names;
};

class RemoteOps {
 public:
  virtual ~RemoteOps() = default;

  virtual Result<std::optional<proto::Statfs>> GetStatfs() = 0;
  // The result code and, from a server that sends them, the new node's
  // attributes.
  virtual Result<StatReply> NewNode(const std::string& path, uint32_t mode) = 0;
  virtual Result<int32_t> RemoveNode(const std::string& path, bool dir) = 0;
  virtual Result<OpenReply> OpenNode(const std::string& path, bool dir) = 0;
  virtual Result<ReaddirReply> Readdir(const std::string& path, uint64_t inode) = 0;
  virtual Result<StatReply> GetStat(const std::string& path, uint64_t inode) = 0;
  virtual Result<int32_t> Rename(const std::string& oldpath, const std::string& newpath) = 0;
  // Blocks in plain text; the caller's blocks are never changed.
  virtual Result<void> Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks,
                                uint64_t numBlks, uint64_t size) = 0;
  // Plain Read and the cached read have the same shape: blocks in ascending
  // order, plain text, leaving out blocks the server does not hold.
  virtual Result<std::vector<FileBlock>> Read(uint64_t inode, uint64_t blkofst, uint64_t count) = 0;
  virtual Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) = 0;
  // Returns the number of blocks passed in.
  virtual Result<uint64_t> Write(uint64_t inode, const std::vector<FileBlock>& blocks) = 0;
  virtual Result<void> Flush(uint64_t inode) = 0;
  virtual Result<int32_t> Release(uint64_t inode, bool dir) = 0;
  // A Release whose answer nobody waits for: written before it returns, so
  // it goes out ahead of every later request; its answer and any failure
  // are dropped.
  virtual void ReleaseUnwaited(uint64_t inode, bool dir) = 0;
  // Ends the client's exactly-once session (tovelcli/ticket.h) on the
  // server, which then forgets its recorded answers: written before it
  // returns, its answer dropped. Nothing to a server without the extension;
  // layers that only pass calls on forward it.
  virtual void EndSessionUnwaited(std::string_view /*session*/) {}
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
