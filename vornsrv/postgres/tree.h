// The node tree and extended attributes in PostgreSQL. Every change locks
// its account first (Session::LockAccount), then walks the path, so that the
// walk sees every change committed before it. New node ids of an account are
// therefore drawn and committed in the same order: a listing paged by id
// never skips a node that was committed below its page boundary later.
#pragma once

#include "vornsrv/postgres/blocks.h"
#include "vornsrv/postgres/session.h"
#include "vornsrv/store.h"

namespace vornsrv::postgres {

// Inserts a node (with a new random file identifier) inside the caller's
// transaction; answers its id.
Out<uint64_t> InsertNode(Session& s, uint64_t acc, uint64_t parent, std::string_view name, uint32_t mode, Time t);

class PgTree : public TreeStore {
 public:
  // blocks: drops a removed file's data; replies: where a change records its
  // exactly-once outcome.
  PgTree(Session& s, PgBlocks& blocks, PgReplies& replies) : s_(s), blocks_(blocks), replies_(replies) {}

  Out<uint64_t> NewNode(uint64_t acc, std::string_view path, uint32_t mode, Time now) override;
  Out<void> RemoveNode(uint64_t acc, std::string_view path, bool dir, Time now) override;
  Out<uint64_t> OpenNode(uint64_t acc, std::string_view path, bool dir) override;
  Out<Attr> Readdir(uint64_t acc, uint64_t inode, ListOrder order, uint64_t after,
                    const EntryVisitor& visit) override;
  Out<Attr> StatPath(uint64_t acc, std::string_view path) override;
  Out<Attr> StatInode(uint64_t acc, uint64_t inode) override;
  Out<void> Rename(uint64_t acc, std::string_view oldPath, std::string_view newPath, Time now) override;
  Out<void> ChangeAttr(uint64_t acc, std::string_view path, const AttrChange& change, Time now) override;
  Out<void> SetXattr(uint64_t acc, std::string_view path, std::string_view name, std::string_view value,
                     XattrMode mode, Time now) override;
  Out<std::string> GetXattr(uint64_t acc, std::string_view path, std::string_view name) override;
  Out<void> RemoveXattr(uint64_t acc, std::string_view path, std::string_view name, Time now) override;
  Out<std::vector<std::string>> ListXattr(uint64_t acc, std::string_view path) override;

 private:
  // Removes a node with its blocks and attributes inside the open
  // transaction (a directory must be empty) and gives its charge back; the
  // file's objects to remove after the commit are noted in changes.
  Out<void> DeleteNode(uint64_t acc, const Attr& a, ObjectChanges& changes);
  Out<bool> IsEmptyDir(uint64_t acc, uint64_t inode);
  Out<void> TouchDir(uint64_t inode, Time now);
  Out<void> XattrsChanged(uint64_t inode, int64_t added, Time now);
  // Runs a change that may drop files (once(ObjectChanges&)), then removes
  // their objects once it has committed.
  template <class F>
  Out<void> Dropping(F&& once);

  Session& s_;
  PgBlocks& blocks_;
  PgReplies& replies_;
};

}  // namespace vornsrv::postgres
