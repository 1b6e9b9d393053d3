#include "vornsrv/sqlite/store.h"

#include "vornsrv/sqlite/accounts.h"
#include "vornsrv/sqlite/blocks.h"
#include "vornsrv/sqlite/connection.h"
#include "vornsrv/sqlite/replies.h"
#include "vornsrv/sqlite/schema.h"
#include "vornsrv/sqlite/space.h"
#include "vornsrv/sqlite/tree.h"

namespace vornsrv {
namespace {

// The three parts over one connection: a change that spans them (a write
// charges the account, a removal drops the node's blocks) is one transaction
// of that connection.
class SqliteStore final : public Store {
 public:
  SqliteStore(std::shared_ptr<SqliteShared> shared, std::unique_ptr<sqlite::Db> db)
      : c_(std::move(shared), std::move(db)),
        accounts_(sqlite::NewAccounts(c_)),
        tree_(sqlite::NewTree(c_)),
        blocks_(sqlite::NewBlocks(c_)) {}

  sqlite::Connection& Connection() { return c_; }

  Out<uint64_t> AddAccount(std::string_view email, std::string_view nickname, uint64_t quota, Format format,
                           int64_t now) override {
    return accounts_->AddAccount(email, nickname, quota, format, now);
  }
  Out<uint64_t> FindAccount(std::string_view email) override { return accounts_->FindAccount(email); }
  Out<void> AddCode(uint64_t accId, const Digest& codeHash, std::string_view label, int64_t expires) override {
    return accounts_->AddCode(accId, codeHash, label, expires);
  }
  Out<Enrolment> Enrol(const Digest& codeHash, std::string_view publicKey, std::string_view keyCheck,
                       int64_t now) override {
    return accounts_->Enrol(codeHash, publicKey, keyCheck, now);
  }
  Out<KeyRecord> GetKey(uint64_t keyId) override { return accounts_->GetKey(keyId); }
  Out<void> RememberSignin(const Digest& digest, int64_t expires, int64_t now) override {
    return accounts_->RememberSignin(digest, expires, now);
  }
  Out<AccountUsage> Usage(uint64_t acc) override { return accounts_->Usage(acc); }

  Out<uint64_t> NewNode(uint64_t acc, std::string_view path, uint32_t mode, Time now) override {
    return tree_->NewNode(acc, path, mode, now);
  }
  Out<void> RemoveNode(uint64_t acc, std::string_view path, bool dir, Time now) override {
    return tree_->RemoveNode(acc, path, dir, now);
  }
  Out<uint64_t> OpenNode(uint64_t acc, std::string_view path, bool dir) override {
    return tree_->OpenNode(acc, path, dir);
  }
  Out<Attr> Readdir(uint64_t acc, uint64_t inode, ListOrder order, uint64_t after,
                    const EntryVisitor& visit) override {
    return tree_->Readdir(acc, inode, order, after, visit);
  }
  Out<Attr> StatPath(uint64_t acc, std::string_view path) override { return tree_->StatPath(acc, path); }
  Out<Attr> StatInode(uint64_t acc, uint64_t inode) override { return tree_->StatInode(acc, inode); }
  Out<void> Rename(uint64_t acc, std::string_view oldPath, std::string_view newPath, Time now) override {
    return tree_->Rename(acc, oldPath, newPath, now);
  }
  Out<void> ChangeAttr(uint64_t acc, std::string_view path, const AttrChange& change, Time now) override {
    return tree_->ChangeAttr(acc, path, change, now);
  }
  Out<void> SetXattr(uint64_t acc, std::string_view path, std::string_view name, std::string_view value,
                     XattrMode mode, Time now) override {
    return tree_->SetXattr(acc, path, name, value, mode, now);
  }
  Out<std::string> GetXattr(uint64_t acc, std::string_view path, std::string_view name) override {
    return tree_->GetXattr(acc, path, name);
  }
  Out<void> RemoveXattr(uint64_t acc, std::string_view path, std::string_view name, Time now) override {
    return tree_->RemoveXattr(acc, path, name, now);
  }
  Out<std::vector<std::string>> ListXattr(uint64_t acc, std::string_view path) override {
    return tree_->ListXattr(acc, path);
  }

  Out<uint64_t> Write(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now) override {
    return blocks_->Write(acc, inode, blocks, now);
  }
  Out<void> ReadBlocks(uint64_t acc, uint64_t inode, uint64_t first, uint64_t count, std::string& fuuid,
                       const BlockVisitor& visit) override {
    return blocks_->ReadBlocks(acc, inode, first, count, fuuid, visit);
  }
  Out<void> Truncate(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                     uint64_t numBlks, uint64_t size, Time now) override {
    return blocks_->Truncate(acc, inode, offset, blocks, numBlks, size, now);
  }
  Out<void> Sync(uint64_t acc, uint64_t inode) override { return blocks_->Sync(acc, inode); }

  Out<std::optional<Reply>> FindReply(uint64_t acc, std::string_view session, uint32_t slot) override {
    return sqlite::FindReply(c_, acc, session, slot);
  }
  void ExpectReply(uint64_t acc, const ReplyKey& key, Time now) override {
    c_.Expected() = PendingReply{acc, std::string(key.session), key.slot, key.seq, now};
  }
  void ForgetReply() override { c_.Expected().reset(); }
  Out<void> RecordReply(uint64_t acc, const ReplyKey& key, Code code, Time now) override {
    return sqlite::RecordReply(c_, acc, key, code, now);
  }
  Out<void> EndReplySession(uint64_t acc, std::string_view session) override {
    return sqlite::EndReplySession(c_, acc, session);
  }
  Out<uint64_t> ExpireReplySessions(int64_t idleSince) override {
    return sqlite::ExpireReplySessions(c_, idleSince);
  }

  Out<Space> DiskSpace() override { return sqlite::DiskSpace(c_); }

 private:
  sqlite::Connection c_;
  std::unique_ptr<AccountStore> accounts_;
  std::unique_ptr<TreeStore> tree_;
  std::unique_ptr<BlockStore> blocks_;
};

}  // namespace

tovel::Result<std::unique_ptr<Store>> OpenSqliteStore(std::shared_ptr<SqliteShared> shared) {
  auto db = sqlite::Db::Open(shared->path);
  if (!db) return std::unexpected(db.error());
  auto store = std::make_unique<SqliteStore>(shared, std::move(*db));
  if (auto r = sqlite::PrepareDatabase(store->Connection()); !r)
    return tovel::Fail("database " + shared->path + ": " + r.error().msg);
  if (auto r = sqlite::RecoverSegments(store->Connection()); !r)
    return tovel::Fail("database " + shared->path + ": " + r.error().msg);
  return store;
}

}  // namespace vornsrv
