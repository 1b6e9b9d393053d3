// A Store made of its four parts: every call of the contract goes to the part
// that owns it, forwarded here once for every backend. The parts are the
// backend's (they share its connection, so that a change spanning them is
// one transaction); the composed store only borrows them. Backends keep
// their parts in a base class of their own listed before this one, so the
// parts are made first and go last.
#pragma once

#include "vornsrv/store.h"

namespace vornsrv {

class ComposedStore : public Store {
 public:
  struct Parts {
    AccountStore& accounts;
    TreeStore& tree;
    BlockStore& blocks;
    ReplyStore& replies;
  };

  explicit ComposedStore(Parts parts) : p_(parts) {}

  Out<uint64_t> AddAccount(std::string_view email, std::string_view nickname, uint64_t quota, Format format,
                           int64_t now) final {
    return Entered([&] { return p_.accounts.AddAccount(email, nickname, quota, format, now); });
  }
  Out<uint64_t> FindAccount(std::string_view email) final {
    return Entered([&] { return p_.accounts.FindAccount(email); });
  }
  Out<void> AddCode(uint64_t accId, const Digest& codeHash, std::string_view label, int64_t expires) final {
    return Entered([&] { return p_.accounts.AddCode(accId, codeHash, label, expires); });
  }
  Out<Enrolment> Enrol(const Digest& codeHash, std::string_view publicKey, std::string_view keyCheck,
                       int64_t now) final {
    return Entered([&] { return p_.accounts.Enrol(codeHash, publicKey, keyCheck, now); });
  }
  Out<KeyRecord> GetKey(uint64_t keyId) final {
    return Entered([&] { return p_.accounts.GetKey(keyId); });
  }
  Out<void> RememberSignin(const Digest& digest, int64_t expires, int64_t now) final {
    return Entered([&] { return p_.accounts.RememberSignin(digest, expires, now); });
  }
  Out<AccountUsage> Usage(uint64_t acc) final {
    return Entered([&] { return p_.accounts.Usage(acc); });
  }

  Out<uint64_t> NewNode(uint64_t acc, std::string_view path, uint32_t mode, Time now) final {
    return Entered([&] { return p_.tree.NewNode(acc, path, mode, now); });
  }
  Out<void> RemoveNode(uint64_t acc, std::string_view path, bool dir, Time now) final {
    return Entered([&] { return p_.tree.RemoveNode(acc, path, dir, now); });
  }
  Out<uint64_t> OpenNode(uint64_t acc, std::string_view path, bool dir) final {
    return Entered([&] { return p_.tree.OpenNode(acc, path, dir); });
  }
  Out<Attr> Readdir(uint64_t acc, uint64_t inode, ListOrder order, uint64_t after,
                    const EntryVisitor& visit) final {
    return Entered([&] { return p_.tree.Readdir(acc, inode, order, after, visit); });
  }
  Out<Attr> StatPath(uint64_t acc, std::string_view path) final {
    return Entered([&] { return p_.tree.StatPath(acc, path); });
  }
  Out<Attr> StatInode(uint64_t acc, uint64_t inode) final {
    return Entered([&] { return p_.tree.StatInode(acc, inode); });
  }
  Out<void> Rename(uint64_t acc, std::string_view oldPath, std::string_view newPath, Time now) final {
    return Entered([&] { return p_.tree.Rename(acc, oldPath, newPath, now); });
  }
  Out<void> ChangeAttr(uint64_t acc, std::string_view path, const AttrChange& change, Time now) final {
    return Entered([&] { return p_.tree.ChangeAttr(acc, path, change, now); });
  }
  Out<void> SetXattr(uint64_t acc, std::string_view path, std::string_view name, std::string_view value,
                     XattrMode mode, Time now) final {
    return Entered([&] { return p_.tree.SetXattr(acc, path, name, value, mode, now); });
  }
  Out<std::string> GetXattr(uint64_t acc, std::string_view path, std::string_view name) final {
    return Entered([&] { return p_.tree.GetXattr(acc, path, name); });
  }
  Out<void> RemoveXattr(uint64_t acc, std::string_view path, std::string_view name, Time now) final {
    return Entered([&] { return p_.tree.RemoveXattr(acc, path, name, now); });
  }
  Out<std::vector<std::string>> ListXattr(uint64_t acc, std::string_view path) final {
    return Entered([&] { return p_.tree.ListXattr(acc, path); });
  }

  Out<uint64_t> Write(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now) final {
    return Entered([&] { return p_.blocks.Write(acc, inode, blocks, now); });
  }
  Out<void> ReadBlocks(uint64_t acc, uint64_t inode, uint64_t first, uint64_t count, std::string& fuuid,
                       const BlockVisitor& visit) final {
    return Entered([&] { return p_.blocks.ReadBlocks(acc, inode, first, count, fuuid, visit); });
  }
  Out<void> Truncate(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                     uint64_t numBlks, uint64_t size, Time now) final {
    return Entered([&] { return p_.blocks.Truncate(acc, inode, offset, blocks, numBlks, size, now); });
  }
  Out<void> Sync(uint64_t acc, uint64_t inode) final {
    return Entered([&] { return p_.blocks.Sync(acc, inode); });
  }

  Out<std::optional<Reply>> FindReply(uint64_t acc, std::string_view session, uint32_t slot) final {
    return Entered([&] { return p_.replies.FindReply(acc, session, slot); });
  }
  // Arming and disarming an expected reply reach no storage: not entered.
  void ExpectReply(uint64_t acc, const ReplyKey& key, Time now) final { p_.replies.ExpectReply(acc, key, now); }
  void ForgetReply() final { p_.replies.ForgetReply(); }
  Out<void> RecordReply(uint64_t acc, const ReplyKey& key, Code code, Time now) final {
    return Entered([&] { return p_.replies.RecordReply(acc, key, code, now); });
  }
  Out<void> EndReplySession(uint64_t acc, std::string_view session) final {
    return Entered([&] { return p_.replies.EndReplySession(acc, session); });
  }
  Out<uint64_t> ExpireReplySessions(int64_t idleSince) final {
    return Entered([&] { return p_.replies.ExpireReplySessions(idleSince); });
  }

  // DiskSpace is the backend's own.

 protected:
  // Around every forwarded call that may reach storage, for a backend that
  // needs something held for the whole call (PostgreSQL: a connection).
  // Enter answering anything but kOk answers the call with it; Leave follows
  // every Enter that answered kOk.
  virtual Code Enter() { return kOk; }
  virtual void Leave() {}

 private:
  template <class F>
  auto Entered(F&& f) -> decltype(f()) {
    if (Code c = Enter(); c != kOk) return Err(c);
    struct Leaving {
      ComposedStore& s;
      ~Leaving() { s.Leave(); }
    } leaving{*this};
    return f();
  }

  Parts p_;
};

}  // namespace vornsrv
