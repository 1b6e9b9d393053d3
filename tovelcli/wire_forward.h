// WireForward: a WireOps that passes every call on to another one
// unchanged. A layer of the sealed stack (the block cache layer, tests'
// wrappers) derives from it and overrides only the calls it changes.
// Borrows the inner operations, which must outlive it.
#pragma once

#include "tovelcli/wire.h"

namespace tovelcli {

// Hands calls to inner_ with the caller's arguments and returns its result as it came, errors
// included, with no locking, checks or state besides the reference. Calls are forwarded one by
// one, so overriding one changes no other: a call that inner_ makes on itself does not come back
// up to the derived layer. Ticketed is the one operation not forwarded, so the nullptr from
// WireOps answers it unless a derived class overrides it.
class WireForward : public WireOps {
 public:
  explicit WireForward(WireOps& inner) : inner_(inner) {}

  Result<std::optional<proto::Statfs>> GetStatfs() override { return inner_.GetStatfs(); }
  Result<StatReply> NewNode(const std::string& path, uint32_t mode) override { return inner_.NewNode(path, mode); }
  Result<int32_t> RemoveNode(const std::string& path, bool dir) override { return inner_.RemoveNode(path, dir); }
  Result<OpenReply> OpenNode(const std::string& path, bool dir) override { return inner_.OpenNode(path, dir); }
  Result<ReaddirReply> Readdir(const std::string& path, uint64_t inode) override { return inner_.Readdir(path, inode); }
  Result<StatReply> GetStat(const std::string& path, uint64_t inode) override { return inner_.GetStat(path, inode); }
  Result<int32_t> Rename(const std::string& oldpath, const std::string& newpath) override {
    return inner_.Rename(oldpath, newpath);
  }
  Result<void> Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks, uint64_t numBlks,
                        uint64_t size) override {
    return inner_.Truncate(inode, offset, blocks, numBlks, size);
  }
  Result<std::vector<FileBlock>> Read(uint64_t inode, uint64_t blkofst, uint64_t count) override {
    return inner_.Read(inode, blkofst, count);
  }
  Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) override {
    return inner_.CachedRead(inode, blkofst, count);
  }
  // Separate from CachedRead above: a layer that overrides only one of the two leaves the other
  // going straight to inner_.
  Result<proto::CachedReadRes> CachedReadByDigests(const proto::CachedRead& req) override {
    return inner_.CachedReadByDigests(req);
  }
  Result<uint64_t> Write(uint64_t inode, const std::vector<FileBlock>& blocks) override {
    return inner_.Write(inode, blocks);
  }
  Result<void> Flush(uint64_t inode) override { return inner_.Flush(inode); }
  Result<int32_t> Release(uint64_t inode, bool dir) override { return inner_.Release(inode, dir); }
  // Does not go through Release, so a layer that drops per-inode state on release has to override
  // both.
  void ReleaseUnwaited(uint64_t inode, bool dir) override { inner_.ReleaseUnwaited(inode, dir); }
  // WireOps gives this an empty body rather than making it pure, so without this override the code
  // would still compile and the call would end here, never reaching inner_.
  void EndSessionUnwaited(std::string_view session) override { inner_.EndSessionUnwaited(session); }
  Result<int32_t> Setxattr(const std::string& path, const std::string& name, const std::string& value,
                           int32_t flags) override {
    return inner_.Setxattr(path, name, value, flags);
  }
  Result<XattrReply> Getxattr(const std::string& path, const std::string& name) override {
    return inner_.Getxattr(path, name);
  }
  Result<int32_t> Removexattr(const std::string& path, const std::string& name) override {
    return inner_.Removexattr(path, name);
  }
  Result<ListxattrReply> Listxattr(const std::string& path) override { return inner_.Listxattr(path); }
  Result<StatReply> Chmod(const std::string& path, uint32_t mode) override { return inner_.Chmod(path, mode); }
  // Both times have the same type, so the compiler would not notice if they were swapped on the
  // way down.
  Result<StatReply> Utimens(const std::string& path, Instant atime, Instant mtime) override {
    return inner_.Utimens(path, atime, mtime);
  }
  Result<StatReply> Chflags(const std::string& path, uint32_t flags) override { return inner_.Chflags(path, flags); }
  Result<StatReply> Setcrtime(const std::string& path, Instant time) override { return inner_.Setcrtime(path, time); }
  Result<StatReply> Setchgtime(const std::string& path, Instant time) override { return inner_.Setchgtime(path, time); }

 protected:
  // Protected so that an override can call the layer below directly; calling its own method of the
  // same name instead would recurse.
  WireOps& inner_;
};

}  // namespace tovelcli
