// FakeOps: an in-memory fake of either remote interface, for tests of the
// layer above it: FakeOps<RemoteOps> is the file system's FakeRemote,
// FakeOps<WireOps> the link's FakeWire. It records every call (method
// name and arguments as text) and answers from configurable replies: by default
// code 0 and empty results; `failing` makes chosen methods (or all, with "*")
// fail as a broken connection (or, with failCode, a refusing server) would; each method has an optional hook that
// computes the reply instead. It models no server state of its own: without hooks only its success answers (code
// 0, Write's block count) are the server's (vorncli/conformance holds it to those).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovelcli/remote.h"
#include "tovelcli/wire.h"

namespace tovelcli::testing {

// Operations that return a Result share one path: record() notes the call and may hand back a
// failure, then the hook answers if one is set, then the default. The mutex protects the list of
// calls, not a test's changes to the settings, so set failing, failText, failCode and the hooks
// before other threads start calling.
template <class Ops>
class FakeOps : public Ops {
 public:
  using Instant = tovelcli::Instant;
  using FileBlock = tovelcli::FileBlock;
  template <class T>
  using Result = tovel::Result<T>;

  // The defaulted comparison lets a test check recorded calls against expected ones in one step,
  // method and argument texts together.
  struct Call {
    std::string method;
    std::vector<std::string> args;  // each argument as text
    bool operator==(const Call&) const = default;
  };

  // ---- configuration ----
  std::set<std::string> failing;  // method names that fail; "*" fails every method
  // Read with failCode at the moment of each failing call, so a test can change both between
  // calls. One pair serves all failing methods.
  std::string failText = "request timeout";
  int32_t failCode = 0;  // the refusal code the failures carry (0: a lost connection)

  // An empty hook means the default success; a set one supplies the whole reply and may return an
  // error itself. Hooks run after record() has released the mutex, so a hook may use Calls() or
  // Count() without deadlock. A method listed in failing never reaches its hook.
  std::function<Result<std::optional<proto::Statfs>>()> onGetStatfs;
  std::function<Result<tovelcli::StatReply>(const std::string&, uint32_t)> onNewNode;
  std::function<Result<int32_t>(const std::string&, bool)> onRemoveNode;
  std::function<Result<tovelcli::OpenReply>(const std::string&, bool)> onOpenNode;
  std::function<Result<tovelcli::ReaddirReply>(const std::string&, uint64_t)> onReaddir;
  std::function<Result<tovelcli::StatReply>(const std::string&, uint64_t)> onGetStat;
  std::function<Result<int32_t>(const std::string&, const std::string&)> onRename;
  std::function<Result<void>(uint64_t, uint64_t, const std::vector<FileBlock>&, uint64_t, uint64_t)> onTruncate;
  std::function<Result<std::vector<FileBlock>>(uint64_t, uint64_t, uint64_t)> onRead;
  std::function<Result<std::vector<FileBlock>>(uint64_t, uint64_t, uint64_t)> onCachedRead;
  std::function<Result<proto::CachedReadRes>(const proto::CachedRead&)> onCachedReadByDigests;
  std::function<Result<uint64_t>(uint64_t, const std::vector<FileBlock>&)> onWrite;
  std::function<Result<void>(uint64_t)> onFlush;
  std::function<Result<int32_t>(uint64_t, bool)> onRelease;
  std::function<Result<int32_t>(const std::string&, const std::string&, const std::string&, int32_t)> onSetxattr;
  std::function<Result<tovelcli::XattrReply>(const std::string&, const std::string&)> onGetxattr;
  std::function<Result<int32_t>(const std::string&, const std::string&)> onRemovexattr;
  std::function<Result<tovelcli::ListxattrReply>(const std::string&)> onListxattr;
  std::function<Result<tovelcli::StatReply>(const std::string&, uint32_t)> onChmod;
  std::function<Result<tovelcli::StatReply>(const std::string&, Instant, Instant)> onUtimens;
  std::function<Result<tovelcli::StatReply>(const std::string&, uint32_t)> onChflags;
  std::function<Result<tovelcli::StatReply>(const std::string&, Instant)> onSetcrtime;
  std::function<Result<tovelcli::StatReply>(const std::string&, Instant)> onSetchgtime;

  // ---- what happened ----
  std::vector<Call> Calls() const {
    // Returns a copy made under the lock, so a test can walk through it while other threads go on
    // recording.
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Matches the exact name and keeps the order of the calls. A misspelt name gives an empty list,
  // not an error.
  std::vector<Call> CallsOf(const std::string& method) const {
    std::lock_guard lk(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.method == method) out.push_back(c);
    return out;
  }
  // Takes no lock of its own: CallsOf locks already, and a std::mutex must not be locked twice by
  // one thread.
  size_t Count(const std::string& method) const { return CallsOf(method).size(); }
  // Counts the calls that were made to fail as well as those that succeeded.
  size_t CallCount() const {
    std::lock_guard lk(mu_);
    return calls_.size();
  }
  // Forgets the calls only; the failures and hooks that were set stay in force.
  void ClearCalls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

  // The nanoseconds are padded to nine digits, so 5 s and 42 ns give "5.000000042" and cannot be
  // confused with 5.42 s.
  static std::string Text(const Instant& t) { return fmt::format("{}.{:09}", t.sec, t.nsec); }
  // Gives offset and length, not contents: blocks 0 and 1 of 4096 and 5 bytes give "[0:4096 1:5]",
  // and no blocks give "[]". A test that cares about the bytes has to look at them in a hook.
  static std::string Text(const std::vector<FileBlock>& blocks) {
    std::string out = "[";
    for (size_t i = 0; i < blocks.size(); ++i)
      out += fmt::format("{}{}:{}", i ? " " : "", blocks[i].offset, blocks[i].data.size());
    return out + "]";
  }

  // ---- the operations ----
  Result<std::optional<proto::Statfs>> GetStatfs() override {
    if (auto f = record("GetStatfs", {})) return std::unexpected(*f);
    if (onGetStatfs) return onGetStatfs();
    // Success with an empty optional: the call went through, but there are no figures.
    return std::optional<proto::Statfs>{};
  }
  Result<tovelcli::StatReply> NewNode(const std::string& path, uint32_t mode) override {
    // The mode is recorded in octal with a leading zero, so 0644 is expected as "0644" and not as
    // "420".
    if (auto f = record("NewNode", {path, fmt::format("{:#o}", mode)})) return std::unexpected(*f);
    return onNewNode ? onNewNode(path, mode) : Result<tovelcli::StatReply>(tovelcli::StatReply{});
  }
  Result<int32_t> RemoveNode(const std::string& path, bool dir) override {
    if (auto f = record("RemoveNode", {path, B(dir)})) return std::unexpected(*f);
    return onRemoveNode ? onRemoveNode(path, dir) : Result<int32_t>(0);
  }
  Result<tovelcli::OpenReply> OpenNode(const std::string& path, bool dir) override {
    // The flag is recorded as "true" or "false", not as 1 or 0.
    if (auto f = record("OpenNode", {path, B(dir)})) return std::unexpected(*f);
    return onOpenNode ? onOpenNode(path, dir) : Result<tovelcli::OpenReply>(tovelcli::OpenReply{});
  }
  Result<tovelcli::ReaddirReply> Readdir(const std::string& path, uint64_t inode) override {
    if (auto f = record("Readdir", {path, std::to_string(inode)})) return std::unexpected(*f);
    return onReaddir ? onReaddir(path, inode) : Result<tovelcli::ReaddirReply>(tovelcli::ReaddirReply{});
  }
  Result<tovelcli::StatReply> GetStat(const std::string& path, uint64_t inode) override {
    if (auto f = record("GetStat", {path, std::to_string(inode)})) return std::unexpected(*f);
    return onGetStat ? onGetStat(path, inode) : Result<tovelcli::StatReply>(tovelcli::StatReply{});
  }
  Result<int32_t> Rename(const std::string& oldpath, const std::string& newpath) override {
    if (auto f = record("Rename", {oldpath, newpath})) return std::unexpected(*f);
    return onRename ? onRename(oldpath, newpath) : Result<int32_t>(0);
  }
  Result<void> Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks, uint64_t numBlks,
                        uint64_t size) override {
    // Five texts in parameter order: cutting inode 2 at offset 1 with one 100-byte block at 0,
    // numBlks 1 and size 100 gives "2", "1", "[0:100]", "1", "100".
    if (auto f = record("Truncate", {std::to_string(inode), std::to_string(offset), Text(blocks),
                                     std::to_string(numBlks), std::to_string(size)}))
      return std::unexpected(*f);
    // A default-constructed Result<void> is a success.
    return onTruncate ? onTruncate(inode, offset, blocks, numBlks, size) : Result<void>();
  }
  Result<std::vector<FileBlock>> Read(uint64_t inode, uint64_t blkofst, uint64_t count) override {
    if (auto f = record("Read", {std::to_string(inode), std::to_string(blkofst), std::to_string(count)}))
      return std::unexpected(*f);
    // Without a hook the read succeeds with no blocks, whatever count asked for; a test that needs
    // data must set onRead.
    return onRead ? onRead(inode, blkofst, count) : Result<std::vector<FileBlock>>(std::vector<FileBlock>{});
  }
  Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) override {
    // Has its own name and hook: neither onRead nor "Read" in failing has any effect here.
    if (auto f = record("CachedRead", {std::to_string(inode), std::to_string(blkofst), std::to_string(count)}))
      return std::unexpected(*f);
    return onCachedRead ? onCachedRead(inode, blkofst, count)
                        : Result<std::vector<FileBlock>>(std::vector<FileBlock>{});
  }
  // Overrides WireOps's (a plain method of FakeOps<RemoteOps>).
  Result<proto::CachedReadRes> CachedReadByDigests(const proto::CachedRead& req) {
    // Records how many offsets the request lists, not the entries themselves; a hook gets the
    // whole request. The method cannot be marked override, since that would not compile over a
    // base without it.
    if (auto f = record("CachedReadByDigests", {std::to_string(req.inode()), std::to_string(req.offset()),
                                                std::to_string(req.count()), std::to_string(req.offsets_size())}))
      return std::unexpected(*f);
    if (onCachedReadByDigests) return onCachedReadByDigests(req);
    return proto::CachedReadRes{};
  }
  Result<uint64_t> Write(uint64_t inode, const std::vector<FileBlock>& blocks) override {
    if (auto f = record("Write", {std::to_string(inode), Text(blocks)})) return std::unexpected(*f);
    // By default every block counts as written: three blocks answer 3, an empty list 0.
    return onWrite ? onWrite(inode, blocks) : Result<uint64_t>(blocks.size());
  }
  Result<void> Flush(uint64_t inode) override {
    if (auto f = record("Flush", {std::to_string(inode)})) return std::unexpected(*f);
    return onFlush ? onFlush(inode) : Result<void>();
  }
  // ReleaseUnwaited is recorded under its own name and does not run onRelease, so a test that
  // counts all releases must add up both.
  Result<int32_t> Release(uint64_t inode, bool dir) override {
    if (auto f = record("Release", {std::to_string(inode), B(dir)})) return std::unexpected(*f);
    return onRelease ? onRelease(inode, dir) : Result<int32_t>(0);
  }
  // Recorded as its own method; `failing` has nothing to fail, since no
  // answer comes back.
  void ReleaseUnwaited(uint64_t inode, bool dir) override {
    (void)record("ReleaseUnwaited", {std::to_string(inode), B(dir)});
  }
  Result<int32_t> Setxattr(const std::string& path, const std::string& name, const std::string& value,
                           int32_t flags) override {
    // The value is recorded byte for byte, so zero bytes and sealed values can be compared as they
    // were passed.
    if (auto f = record("Setxattr", {path, name, value, std::to_string(flags)})) return std::unexpected(*f);
    return onSetxattr ? onSetxattr(path, name, value, flags) : Result<int32_t>(0);
  }
  Result<tovelcli::XattrReply> Getxattr(const std::string& path, const std::string& name) override {
    if (auto f = record("Getxattr", {path, name})) return std::unexpected(*f);
    return onGetxattr ? onGetxattr(path, name) : Result<tovelcli::XattrReply>(tovelcli::XattrReply{});
  }
  Result<int32_t> Removexattr(const std::string& path, const std::string& name) override {
    if (auto f = record("Removexattr", {path, name})) return std::unexpected(*f);
    return onRemovexattr ? onRemovexattr(path, name) : Result<int32_t>(0);
  }
  Result<tovelcli::ListxattrReply> Listxattr(const std::string& path) override {
    if (auto f = record("Listxattr", {path})) return std::unexpected(*f);
    return onListxattr ? onListxattr(path) : Result<tovelcli::ListxattrReply>(tovelcli::ListxattrReply{});
  }
  Result<tovelcli::StatReply> Chmod(const std::string& path, uint32_t mode) override {
    // Octal as in NewNode, whereas Chflags records its flags in decimal.
    if (auto f = record("Chmod", {path, fmt::format("{:#o}", mode)})) return std::unexpected(*f);
    return onChmod ? onChmod(path, mode) : Result<tovelcli::StatReply>(tovelcli::StatReply{});
  }
  Result<tovelcli::StatReply> Utimens(const std::string& path, Instant atime, Instant mtime) override {
    // Access time comes first, then modification time; two swapped arguments show up in the
    // record.
    if (auto f = record("Utimens", {path, Text(atime), Text(mtime)})) return std::unexpected(*f);
    return onUtimens ? onUtimens(path, atime, mtime) : Result<tovelcli::StatReply>(tovelcli::StatReply{});
  }
  Result<tovelcli::StatReply> Chflags(const std::string& path, uint32_t flags) override {
    if (auto f = record("Chflags", {path, std::to_string(flags)})) return std::unexpected(*f);
    return onChflags ? onChflags(path, flags) : Result<tovelcli::StatReply>(tovelcli::StatReply{});
  }
  Result<tovelcli::StatReply> Setcrtime(const std::string& path, Instant time) override {
    if (auto f = record("Setcrtime", {path, Text(time)})) return std::unexpected(*f);
    return onSetcrtime ? onSetcrtime(path, time) : Result<tovelcli::StatReply>(tovelcli::StatReply{});
  }
  Result<tovelcli::StatReply> Setchgtime(const std::string& path, Instant time) override {
    if (auto f = record("Setchgtime", {path, Text(time)})) return std::unexpected(*f);
    return onSetchgtime ? onSetchgtime(path, time) : Result<tovelcli::StatReply>(tovelcli::StatReply{});
  }

 private:
  static std::string B(bool b) { return b ? "true" : "false"; }

  // Records the call; returns the failure to answer with when the method is set to fail.
  std::optional<tovel::Error> record(const std::string& method, std::vector<std::string> args) {
    // Held over both the append and the check, and released on return, before any hook runs.
    std::lock_guard lk(mu_);
    // Appended before the check for failure, so failed attempts are listed too and a test can
    // count retries.
    calls_.push_back(Call{method, std::move(args)});
    // Names must equal the text the operation passes in: "Read" does not fail "CachedRead", and an
    // unknown name fails nothing. "*" overrides the choice by name.
    if (failing.contains("*") || failing.contains(method)) return tovel::Error{failText, failCode};
    return std::nullopt;
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  // In the order in which the calling threads obtained the lock.
  std::vector<Call> calls_;
};


}  // namespace tovelcli::testing
