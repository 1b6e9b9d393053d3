// RemoteLink: the sealed remote operations (WireOps) of a volume that stays
// mounted while connections come and go. Each call runs on the carrier of
// the current connection; while there is none it waits for the next sign-in, up to a
// limit counted from the call's start or from the loss of the connection,
// whichever came first, and then fails ("not connected"; the file system
// answers EIO): once an outage has lasted the whole limit, calls fail at once
// until the next sign-in. A call whose connection ended before it was
// answered is sent again on the next connection, within the same limit.
// Answers of the server (result codes, refusals) and the final "request
// timeout" are returned as they are and never sent again.
//
// Exactly once: a data-changing call holds a slot of the link's session
// (slot_table.h) for its whole life and sends every attempt under the same
// ticket, so that a server which speaks "exactly-once" applies it once and
// answers a resend after a lost answer as it answered the first attempt
// (mkdir succeeds rather than finding its own directory). A call that finds
// no free slot within its wait goes without a ticket, as to an older server.
// Close ends the session on the server.
//
// A call holds its own share of the carrier while it runs, so Detach never
// frees a carrier (and its connection) under a caller.
//
// Below it: the carrier (tovelcli/carrier.h) of the signed-in connection,
// attached at each sign-in. Above it: the block cache layer, then sealing
// and the metadata cache, which live as long as the volume, as the link
// does; a resend carries the same sealed bytes as the first attempt.
// Lock order: mu_ is taken alone, never across a call below; the slot
// table's lock (slot_table.h) is never taken under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovelcli/wire.h"
#include "vorncli/link/slot_table.h"

namespace vorncli::link {

inline constexpr char kNotConnected[] = "not connected";

class RemoteLink final : public tovelcli::WireOps {
 public:
  using Clock = std::chrono::steady_clock;
  using FileBlock = tovelcli::FileBlock;
  using Instant = tovelcli::Instant;
  template <class T>
  using Result = tovel::Result<T>;

  // wait: how long a call waits for a connection, in all.
  explicit RemoteLink(std::chrono::milliseconds wait);
  RemoteLink(const RemoteLink&) = delete;
  RemoteLink& operator=(const RemoteLink&) = delete;

  // The connection that has just signed in: calls run on it from now on, and
  // calls waiting for a connection go ahead. Logs "connection restored" when
  // an earlier connection was lost.
  void Attach(std::shared_ptr<tovelcli::WireOps> carrier);
  // That connection's loop has ended: later calls wait for the next Attach.
  // Logs "connection lost; waiting for the server to answer" once.
  void Detach();
  // The program ends: waiting and later calls fail at once, and the session
  // is ended on the current connection, if any.
  void Close();
  // The server refused this device for good (its key unknown, its content
  // key not the account's): from now on every call, waiting or new, fails
  // at once ("not connected"), the volume stays mounted until the user stops
  // it. Later Attach calls change nothing. The caller logs why.
  void FailForGood();
  // The session's id, for tests.
  const std::string& Session() const { return slots_.Session(); }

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
  Result<proto::CachedReadRes> CachedReadByDigests(const proto::CachedRead& req) override;
  Result<uint64_t> Write(uint64_t inode, const std::vector<FileBlock>& blocks) override;
  Result<void> Flush(uint64_t inode) override;
  Result<int32_t> Release(uint64_t inode, bool dir) override;
  // On the current connection, never waiting for one and never sent again:
  // without a connection it is dropped, which loses nothing because the
  // server keeps no state for an open node.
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
  // A call's share of one connection's carrier.
  struct Lease {
    std::shared_ptr<tovelcli::WireOps> carrier;
    uint64_t generation;  // which Attach it came from, counted from 1
  };
  // The current carrier if it is newer than generation `after`, else waits
  // for the next Attach until the deadline; none when closed or too late.
  std::optional<Lease> acquire(Clock::time_point deadline, uint64_t after);
  // Runs op on a leased carrier, again on the next connection while its
  // connection ended under it.
  template <class Op>
  auto run(Op&& op);
  // run for a data-changing call: every attempt under the ticket of one slot.
  template <class Op>
  auto runChange(Op&& op);

  const std::chrono::milliseconds wait_;
  SlotTable slots_;
  std::mutex mu_;
  std::condition_variable attached_;
  std::shared_ptr<tovelcli::WireOps> carrier_;  // the signed-in connection's, or none
  uint64_t generation_ = 0;                      // Attach calls so far
  bool lost_ = false;    // "connection lost" logged, "connection restored" not yet
  Clock::time_point lostAt_;  // when the connection was lost (valid while lost_)
  bool closed_ = false;
  bool failedForGood_ = false;
};

}  // namespace vorncli::link
