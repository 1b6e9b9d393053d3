// The block part of the PostgreSQL backend. Block data goes to objects
// (object_store.h): per file, objects named "b<hex id>" after their
// block_objects row, each taking appends past its committed size until it
// holds kObjectMax bytes. The index (file_blocks: object, position, length
// and SHA-256 of every block) and every object's committed size and dead
// bytes are rows, changed in the same transaction as the file's size and the
// account's quota, after the object write they name: a change that fails, or
// a frontend that dies between the two, leaves only bytes past a committed
// size, which the next append writes over.
//
// Appends to a file's objects are serialised across frontends by the
// account's row lock, which every change takes first (Session::LockAccount):
// two writers never read the same committed size.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vornsrv/object_store.h"
#include "vornsrv/postgres/replies.h"
#include "vornsrv/postgres/session.h"
#include "vornsrv/store.h"

namespace vornsrv::postgres {

// The name of the object of a block_objects row.
std::string ObjectName(uint64_t id);

// What a change did to objects besides its rows, to settle once its
// transaction has ended (PgBlocks::Settle): objects whose rows it dropped go
// when it committed; objects it made go when it did not. Objects made by a
// try that Session::Transact ran again are never referred to either.
struct ObjectChanges {
  std::vector<uint64_t> made;     // rows made by the current try
  std::vector<uint64_t> doomed;   // rows dropped by the current try
  std::vector<uint64_t> garbage;  // rows made by earlier tries, rolled back
  // Called at the start of every try inside Transact.
  void NewTry() {
    garbage.insert(garbage.end(), made.begin(), made.end());
    made.clear();
    doomed.clear();
  }
};

class PgBlocks : public BlockStore {
 public:
  // objects: this thread's handle on the block data; for data kept in the
  // database, a table store over session's own connection
  // (objects_table.h), so that it commits with the index.
  // replies: where a change records its exactly-once outcome (PgStore's);
  // none for block stores used on their own.
  PgBlocks(Session& session, std::unique_ptr<ObjectStore> objects, PgReplies* replies = nullptr);

  Out<uint64_t> Write(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now) override;
  Out<void> ReadBlocks(uint64_t acc, uint64_t inode, uint64_t first, uint64_t count, std::string& fuuid,
                       const BlockVisitor& visit) override;
  Out<void> Truncate(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                     uint64_t numBlks, uint64_t size, Time now) override;
  Out<void> Sync(uint64_t acc, uint64_t inode) override;

  // For the removal of a file, inside the caller's transaction (its account
  // locked): drops the file's index and object rows and answers the bytes
  // its blocks held, to give back to the quota. The caller calls
  // changes.NewTry() at the start of each try and Settle(changes, result)
  // once the transaction has ended.
  Out<uint64_t> DropFile(uint64_t inode, ObjectChanges& changes);
  // Removes the objects the ended transaction left unreferenced (a failure
  // leaves them unreferenced, never anything referenced). A change that
  // failed as refusal::kUnavailable may have committed all the same (the
  // connection went while the commit was under way): its new objects stay.
  void Settle(ObjectChanges& changes, bool committed, bool outcomeKnown = true);
  template <class T>
  void Settle(ObjectChanges& changes, const Out<T>& result) {
    Settle(changes, result.has_value(), result || result.error() != refusal::kUnavailable);
  }

  // Inside the caller's transaction: stores blocks of a file, replacing
  // those of the same index, with the given digests (empty: computed from
  // the data); answers how many bytes the file's blocks grew.
  Out<int64_t> PutBlocks(uint64_t inode, std::span<const BlockIn> blocks, std::span<const Digest> hashes,
                         ObjectChanges& changes);

  // The stored blocks of [first, first+count) of a file, without looking at
  // its node (ReadBlocks does).
  Out<void> VisitBlocks(uint64_t inode, uint64_t first, uint64_t count, const BlockVisitor& visit);

 private:
  struct Extent {
    uint64_t obj = 0, pos = 0, len = 0;
  };
  using DeadBytes = std::vector<std::pair<uint64_t, uint64_t>>;  // object, bytes

  Out<uint64_t> WriteOnce(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now,
                          ObjectChanges& oc);
  Out<void> TruncateOnce(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                         uint64_t numBlks, uint64_t size, Time now, ObjectChanges& oc);
  // Locks the account and checks the blocks against its format and the file.
  Out<std::pair<Format, Attr>> Begin(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks);
  Out<std::vector<Extent>> AppendData(uint64_t inode, std::span<const std::string_view> pieces, ObjectChanges& oc,
                                      uint64_t avoid = 0);
  Out<void> SettleDead(const DeadBytes& dead, ObjectChanges& oc);
  Out<void> NoteWaste(uint64_t inode);
  Out<void> FinishBlocks(uint64_t acc, uint64_t inode, uint64_t size, uint64_t numBlks, int64_t delta, Time now);
  // When the file's objects are worth it (WorthCompacting), moves the live
  // blocks of the most wasted one to the file's last object and removes it.
  void Compact(uint64_t acc, uint64_t inode);
  Out<void> CompactOnce(uint64_t acc, uint64_t inode, ObjectChanges& oc);

  Session& s_;
  PgReplies* replies_;
  std::unique_ptr<ObjectStore> objects_;
  // The last change left dead bytes in an object that stays (after
  // NoteWaste: enough for the file to be worth compacting).
  bool wasted_ = false;
};

}  // namespace vornsrv::postgres
