// The PostgreSQL Store: the accounts, tree and block parts over one session,
// for one thread. Each call holds a connection (Session::Hold) from its
// start to its end: the session's own, or one borrowed from the frontend's
// pool and given back when the call returns.
#pragma once

#include <memory>

#include "vornsrv/object_store.h"
#include "vornsrv/postgres/accounts.h"
#include "vornsrv/postgres/blocks.h"
#include "vornsrv/postgres/replies.h"
#include "vornsrv/postgres/session.h"
#include "vornsrv/postgres/tree.h"
#include "vornsrv/store.h"

namespace vornsrv::postgres {

// The room DiskSpace reports: PostgreSQL tells nothing of its disks to a
// client (and the block data may live in another cluster altogether), so
// quotas are the bound on such a backend; a client's statfs sees this much.
constexpr uint64_t kReportedSpace = uint64_t{1} << 50;  // 1 PiB

class PgStore final : public Store {
 public:
  // objects: the thread's handle on block data in an object store; null to
  // keep block data in the database's own tables.
  PgStore(std::unique_ptr<Conn> conn, std::shared_ptr<ObjectBackend> objects);
  // The same, borrowing a connection from pool for each call.
  PgStore(std::shared_ptr<ConnPool> pool, std::shared_ptr<ObjectBackend> objects);

  Out<uint64_t> AddAccount(std::string_view email, std::string_view nickname, uint64_t quota, Format format,
                           int64_t now) override {
    return OnHeld([&] { return accounts_.AddAccount(email, nickname, quota, format, now); });
  }
  Out<uint64_t> FindAccount(std::string_view email) override {
    return OnHeld([&] { return accounts_.FindAccount(email); });
  }
  Out<void> AddCode(uint64_t accId, const Digest& codeHash, std::string_view label, int64_t expires) override {
    return OnHeld([&] { return accounts_.AddCode(accId, codeHash, label, expires); });
  }
  Out<Enrolment> Enrol(const Digest& codeHash, std::string_view publicKey, std::string_view keyCheck,
                       int64_t now) override {
    return OnHeld([&] { return accounts_.Enrol(codeHash, publicKey, keyCheck, now); });
  }
  Out<KeyRecord> GetKey(uint64_t keyId) override { return OnHeld([&] { return accounts_.GetKey(keyId); }); }
  Out<void> RememberSignin(const Digest& digest, int64_t expires, int64_t now) override {
    return OnHeld([&] { return accounts_.RememberSignin(digest, expires, now); });
  }
  Out<AccountUsage> Usage(uint64_t acc) override { return OnHeld([&] { return accounts_.Usage(acc); }); }

  Out<uint64_t> NewNode(uint64_t acc, std::string_view path, uint32_t mode, Time now) override {
    return OnHeld([&] { return tree_.NewNode(acc, path, mode, now); });
  }
  Out<void> RemoveNode(uint64_t acc, std::string_view path, bool dir, Time now) override {
    return OnHeld([&] { return tree_.RemoveNode(acc, path, dir, now); });
  }
  Out<uint64_t> OpenNode(uint64_t acc, std::string_view path, bool dir) override {
    return OnHeld([&] { return tree_.OpenNode(acc, path, dir); });
  }
  Out<Attr> Readdir(uint64_t acc, uint64_t inode, ListOrder order, uint64_t after,
                    const EntryVisitor& visit) override {
    return OnHeld([&] { return tree_.Readdir(acc, inode, order, after, visit); });
  }
  Out<Attr> StatPath(uint64_t acc, std::string_view path) override {
    return OnHeld([&] { return tree_.StatPath(acc, path); });
  }
  Out<Attr> StatInode(uint64_t acc, uint64_t inode) override {
    return OnHeld([&] { return tree_.StatInode(acc, inode); });
  }
  Out<void> Rename(uint64_t acc, std::string_view oldPath, std::string_view newPath, Time now) override {
    return OnHeld([&] { return tree_.Rename(acc, oldPath, newPath, now); });
  }
  Out<void> ChangeAttr(uint64_t acc, std::string_view path, const AttrChange& change, Time now) override {
    return OnHeld([&] { return tree_.ChangeAttr(acc, path, change, now); });
  }
  Out<void> SetXattr(uint64_t acc, std::string_view path, std::string_view name, std::string_view value,
                     XattrMode mode, Time now) override {
    return OnHeld([&] { return tree_.SetXattr(acc, path, name, value, mode, now); });
  }
  Out<std::string> GetXattr(uint64_t acc, std::string_view path, std::string_view name) override {
    return OnHeld([&] { return tree_.GetXattr(acc, path, name); });
  }
  Out<void> RemoveXattr(uint64_t acc, std::string_view path, std::string_view name, Time now) override {
    return OnHeld([&] { return tree_.RemoveXattr(acc, path, name, now); });
  }
  Out<std::vector<std::string>> ListXattr(uint64_t acc, std::string_view path) override {
    return OnHeld([&] { return tree_.ListXattr(acc, path); });
  }

  Out<uint64_t> Write(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now) override {
    return OnHeld([&] { return blocks_.Write(acc, inode, blocks, now); });
  }
  Out<void> ReadBlocks(uint64_t acc, uint64_t inode, uint64_t first, uint64_t count, std::string& fuuid,
                       const BlockVisitor& visit) override {
    return OnHeld([&] { return blocks_.ReadBlocks(acc, inode, first, count, fuuid, visit); });
  }
  Out<void> Truncate(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                     uint64_t numBlks, uint64_t size, Time now) override {
    return OnHeld([&] { return blocks_.Truncate(acc, inode, offset, blocks, numBlks, size, now); });
  }
  Out<void> Sync(uint64_t acc, uint64_t inode) override { return OnHeld([&] { return blocks_.Sync(acc, inode); }); }

  Out<std::optional<Reply>> FindReply(uint64_t acc, std::string_view session, uint32_t slot) override {
    return OnHeld([&] { return replies_.Find(acc, session, slot); });
  }
  void ExpectReply(uint64_t acc, const ReplyKey& key, Time now) override { replies_.Expect(acc, key, now); }
  void ForgetReply() override { replies_.Forget(); }
  Out<void> RecordReply(uint64_t acc, const ReplyKey& key, Code code, Time now) override {
    return OnHeld([&] { return replies_.Record(acc, key, code, now); });
  }
  Out<void> EndReplySession(uint64_t acc, std::string_view session) override {
    return OnHeld([&] { return replies_.End(acc, session); });
  }
  Out<uint64_t> ExpireReplySessions(int64_t idleSince) override {
    return OnHeld([&] { return replies_.Expire(idleSince); });
  }

  Out<Space> DiskSpace() override { return Space{kReportedSpace, kReportedSpace, kReportedSpace}; }

  Session& Sess() { return session_; }
  PgBlocks& Blocks() { return blocks_; }

 private:
  // Runs f with a connection held for it; kRefuseUnavailable when none
  // came.
  template <class F>
  auto OnHeld(F&& f) -> decltype(f()) {
    auto held = session_.Hold();
    if (!held) return std::unexpected(held.error());
    return f();
  }

  std::shared_ptr<ObjectBackend> objectBackend_;  // outlives the handle blocks_ holds
  Session session_;
  PgReplies replies_;
  PgBlocks blocks_;
  PgAccounts accounts_;
  PgTree tree_;
};

}  // namespace vornsrv::postgres
