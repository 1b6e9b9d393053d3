/*
 * Carries remote calls over a connection that may come and go: a call borrows the current carrier,
 * and if the connection ends under it, it is sent again on a later one. Attach and Detach put the
 * carrier in and take it out, while calls sleep on attached_ until one arrives, their wait runs
 * out, or Close or FailForGood ends the link. mu_ guards the carrier, its generation and the
 * outage state, and is released before a request goes out. Calls that alter names, contents or
 * attributes go through runChange, which adds a ticket; the others use run directly, except
 * ReleaseUnwaited, which tries once.
 */
#include "vorncli/link/remote_link.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "tovellib/log.h"
#include "vorncli/link/connection_ended.h"

namespace vorncli::link {

using tovelcli::WireOps;

RemoteLink::RemoteLink(std::chrono::milliseconds wait) : wait_(wait) {}

void RemoteLink::Attach(std::shared_ptr<WireOps> carrier) {
  bool restored;
  {
    std::lock_guard lock(mu_);
    // Both ends are final: a carrier that arrives afterwards is dropped.
    if (closed_ || failedForGood_) return;
    carrier_ = std::move(carrier);
    // acquire tells a new carrier from the one that just failed by this number, so it must grow
    // with each carrier taken.
    ++generation_;
    restored = std::exchange(lost_, false);
  }
  attached_.notify_all();
  if (restored) VLOG("connection restored");
}

void RemoteLink::Detach() {
  std::shared_ptr<WireOps> old;  // freed outside the lock, unless a call still holds it
  bool lost = false;
  {
    std::lock_guard lock(mu_);
    old = std::move(carrier_);
    // A repeated Detach finds no carrier and leaves lostAt_ alone, so the outage is still counted
    // from its first moment.
    if (old && !closed_ && !lost_) {
      lost = lost_ = true;
      lostAt_ = Clock::now();
    }
  }
  if (lost) VLOG("connection lost; waiting for the server to answer");
}

void RemoteLink::Close() {
  std::shared_ptr<WireOps> old;
  bool first;
  {
    std::lock_guard lock(mu_);
    // Only the first Close ends the session on the server, and only if a carrier is still attached
    // to send it on.
    first = !std::exchange(closed_, true);
    old = std::move(carrier_);
  }
  attached_.notify_all();
  // Written outside the lock: a write may wait for a slow server.
  if (first && old) old->EndSessionUnwaited(slots_.Session());
}

// Fails waiting and later calls as Close does, but sends nothing to the server.
void RemoteLink::FailForGood() {
  std::shared_ptr<WireOps> old;
  {
    std::lock_guard lock(mu_);
    failedForGood_ = true;
    old = std::move(carrier_);
  }
  attached_.notify_all();
}

// Waits for a carrier of a generation above after; nullopt when none comes in time or the link has
// ended. With a wait of 10 s and an outage begun at 0 s, a call made at 4 s waits until 10 s, not
// 14 s, and one made at 12 s fails without sleeping.
std::optional<RemoteLink::Lease> RemoteLink::acquire(Clock::time_point deadline, uint64_t after) {
  std::unique_lock lock(mu_);
  // An outage longer than the wait fails every call at once, not each one
  // after a wait of its own: a listing of a hundred names would otherwise
  // take a hundred waits.
  if (lost_) deadline = std::min(deadline, lostAt_ + wait_);
  // A call can see its connection end before Detach has removed the carrier. Without the
  // generation test, a call that failed on 3 would take 3 again in a tight loop; with it, the call
  // sleeps until 4 is attached.
  auto ready = [&] { return closed_ || failedForGood_ || (carrier_ && generation_ > after); };
  if (!attached_.wait_until(lock, deadline, ready) || closed_ || failedForGood_) return std::nullopt;
  return Lease{carrier_, generation_};
}

// op may run several times, so it must leave its arguments as they were; the lambdas below only
// refer to the caller's.
template <class Op>
auto RemoteLink::run(Op&& op) {
  using R = std::invoke_result_t<Op&, WireOps&>;
  // One deadline for all attempts, so a resend does not start the wait afresh. It limits the
  // waiting for a carrier, not the time op itself takes.
  const auto deadline = Clock::now() + wait_;
  uint64_t failed = 0;  // the connection that ended under the last attempt
  for (;;) {
    auto lease = acquire(deadline, failed);
    if (!lease) return R(std::unexpected(tovel::Error{kNotConnected}));
    R r = op(*lease->carrier);
    // A refusal by the server is an answer and goes back to the caller; only an ended connection
    // earns another attempt.
    if (r || !ConnectionEnded(r.error())) return r;
    failed = lease->generation;
  }
}

// If the connection ends before the answer, the caller cannot know whether the change was made, so
// all attempts carry one ticket. The slot is held until run returns. When no slot comes free
// within wait_, the change goes out without a ticket, and run then starts a wait of its own.
template <class Op>
auto RemoteLink::runChange(Op&& op) {
  auto held = slots_.Acquire(Clock::now() + wait_);
  if (!held) return run(op);
  const tovelcli::Ticket ticket = held->Ticket();
  return run([&](WireOps& c) {
    auto attempt = c.Ticketed(ticket);  // a fresh view per attempt: a resend carries the ticket again
    // Falls back to the plain carrier when there is no ticketed view. attempt owns the view, so it
    // must live until op returns.
    return op(attempt ? *attempt : c);
  });
}

tovel::Result<std::optional<proto::Statfs>> RemoteLink::GetStatfs() {
  return run([&](WireOps& c) { return c.GetStatfs(); });
}

tovel::Result<tovelcli::StatReply> RemoteLink::NewNode(const std::string& path, uint32_t mode) {
  return runChange([&](WireOps& c) { return c.NewNode(path, mode); });
}

tovel::Result<int32_t> RemoteLink::RemoveNode(const std::string& path, bool dir) {
  return runChange([&](WireOps& c) { return c.RemoveNode(path, dir); });
}

tovel::Result<tovelcli::OpenReply> RemoteLink::OpenNode(const std::string& path, bool dir) {
  return run([&](WireOps& c) { return c.OpenNode(path, dir); });
}

tovel::Result<tovelcli::ReaddirReply> RemoteLink::Readdir(const std::string& path, uint64_t inode) {
  return run([&](WireOps& c) { return c.Readdir(path, inode); });
}

tovel::Result<tovelcli::StatReply> RemoteLink::GetStat(const std::string& path, uint64_t inode) {
  return run([&](WireOps& c) { return c.GetStat(path, inode); });
}

tovel::Result<int32_t> RemoteLink::Rename(const std::string& oldpath, const std::string& newpath) {
  return runChange([&](WireOps& c) { return c.Rename(oldpath, newpath); });
}

tovel::Result<void> RemoteLink::Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks,
                                         uint64_t numBlks, uint64_t size) {
  return runChange([&](WireOps& c) { return c.Truncate(inode, offset, blocks, numBlks, size); });
}

tovel::Result<std::vector<tovelcli::FileBlock>> RemoteLink::Read(uint64_t inode, uint64_t blkofst,
                                                                 uint64_t count) {
  return run([&](WireOps& c) { return c.Read(inode, blkofst, count); });
}

tovel::Result<std::vector<tovelcli::FileBlock>> RemoteLink::CachedRead(uint64_t inode, uint64_t blkofst,
                                                                       uint64_t count) {
  return run([&](WireOps& c) { return c.CachedRead(inode, blkofst, count); });
}

// A resend reads blocks again, so the caller's vector must stay unchanged until this returns.
tovel::Result<uint64_t> RemoteLink::Write(uint64_t inode, const std::vector<FileBlock>& blocks) {
  return runChange([&](WireOps& c) { return c.Write(inode, blocks); });
}

tovel::Result<proto::CachedReadRes> RemoteLink::CachedReadByDigests(const proto::CachedRead& req) {
  return run([&](WireOps& c) { return c.CachedReadByDigests(req); });
}

tovel::Result<void> RemoteLink::Flush(uint64_t inode) {
  return run([&](WireOps& c) { return c.Flush(inode); });
}

tovel::Result<int32_t> RemoteLink::Release(uint64_t inode, bool dir) {
  return run([&](WireOps& c) { return c.Release(inode, dir); });
}

// Does not wait for a connection or try again: with no carrier attached the release is dropped,
// and the caller learns of no failure.
void RemoteLink::ReleaseUnwaited(uint64_t inode, bool dir) {
  std::shared_ptr<WireOps> carrier;  // a share of its own, as a call's lease
  {
    std::lock_guard lock(mu_);
    carrier = carrier_;
  }
  if (carrier) carrier->ReleaseUnwaited(inode, dir);
}

tovel::Result<int32_t> RemoteLink::Setxattr(const std::string& path, const std::string& name,
                                            const std::string& value, int32_t flags) {
  return runChange([&](WireOps& c) { return c.Setxattr(path, name, value, flags); });
}

tovel::Result<tovelcli::XattrReply> RemoteLink::Getxattr(const std::string& path, const std::string& name) {
  return run([&](WireOps& c) { return c.Getxattr(path, name); });
}

tovel::Result<int32_t> RemoteLink::Removexattr(const std::string& path, const std::string& name) {
  return runChange([&](WireOps& c) { return c.Removexattr(path, name); });
}

tovel::Result<tovelcli::ListxattrReply> RemoteLink::Listxattr(const std::string& path) {
  return run([&](WireOps& c) { return c.Listxattr(path); });
}

tovel::Result<tovelcli::StatReply> RemoteLink::Chmod(const std::string& path, uint32_t mode) {
  return runChange([&](WireOps& c) { return c.Chmod(path, mode); });
}

// The times are fixed before the first attempt, so a resend sets the same ones however long the
// outage was.
tovel::Result<tovelcli::StatReply> RemoteLink::Utimens(const std::string& path, Instant atime, Instant mtime) {
  return runChange([&](WireOps& c) { return c.Utimens(path, atime, mtime); });
}

tovel::Result<tovelcli::StatReply> RemoteLink::Chflags(const std::string& path, uint32_t flags) {
  return runChange([&](WireOps& c) { return c.Chflags(path, flags); });
}

tovel::Result<tovelcli::StatReply> RemoteLink::Setcrtime(const std::string& path, Instant time) {
  return runChange([&](WireOps& c) { return c.Setcrtime(path, time); });
}

tovel::Result<tovelcli::StatReply> RemoteLink::Setchgtime(const std::string& path, Instant time) {
  return runChange([&](WireOps& c) { return c.Setchgtime(path, time); });
}

}  // namespace vorncli::link
