// The storage interface of the server: accounts, keys, enrolment codes and one
// tree of nodes with blocks and extended attributes per account. It is narrow
// on purpose, so that the embedded SQLite engine and the scale-out one
// (PostgreSQL with block data in RADOS) keep the same promises.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovellib/error.h"
#include "tovellib/time_convert.h"
#include "vornsrv/codes.h"
#include "vornsrv/format.h"

namespace vornsrv {

// A value or a protocol result code (never kOk).
template <class T = void>
using Out = std::expected<T, Code>;
inline std::unexpected<Code> Err(Code c) { return std::unexpected(c); }

using Digest = std::array<uint8_t, 32>;

constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kTypeDir = 0x4000;
constexpr uint32_t kTypeFile = 0x8000;
// A symbolic link: its target is its data (one sealed block), like a file's.
constexpr uint32_t kTypeLink = 0xA000;
// What one node (file, directory or link, the root excepted) costs an account's
// quota besides its blocks and extended attributes: its row and index entries.
constexpr uint64_t kNodeCharge = 256;

// Seconds and nanoseconds since the epoch, normalised.
using Time = tovel::Instant;

struct Attr {
  uint64_t inode = 0;
  uint32_t mode = 0;
  uint32_t flags = 0;
  uint64_t size = 0;
  uint64_t numBlks = 0;
  Time atime, mtime, ctime, btime;
  uint32_t xattrs = 0;  // how many extended attributes the node has
  bool IsDir() const { return (mode & kTypeMask) == kTypeDir; }
};

struct Entry {
  std::string name;
  Attr attr;
};

// The order in which Readdir visits a directory's entries: by name (whole
// listings, as first described) or by node id (pages: an id is never reused,
// and new nodes get higher ids, so a page boundary stays valid while entries
// come and go).
enum class ListOrder { ByName, ById };

// Called for every entry in order; return false to stop.
using EntryVisitor = std::function<bool(const Entry&)>;

// The data directory's disk, in bytes.
struct Space {
  uint64_t total = 0;      // size of the file system
  uint64_t free = 0;       // free there, plus free pages inside the database
  uint64_t available = 0;  // what new data may still take: free less the room kept for removals
};

struct AccountUsage {
  uint64_t quota = 0;  // bytes; 0 = no limit
  // Bytes charged: stored blocks, extended attributes (name and value) and
  // kNodeCharge per node.
  uint64_t used = 0;
  uint64_t nodes = 0;
};

struct KeyRecord {
  uint64_t accId = 0;
  std::string publicKey;  // SubjectPublicKeyInfo DER
  std::string label;
  std::string nickname;
  Format format = Format::V1;  // the account's content format
  std::string keyCheck;        // the account's key check; empty when it has none
};

struct Enrolment {
  uint64_t keyId = 0;
  uint64_t accId = 0;
  std::string email;
};

struct BlockIn {
  uint64_t index = 0;
  std::string_view data;
};

// One attribute change of a node; fields left unset stay as they are.
struct AttrChange {
  enum Kind { Mode, Times, Flags, Birthtime, Ctime } kind = Mode;
  uint32_t mode = 0;
  uint32_t flags = 0;
  Time atime, mtime, time;
};

// The attributes of a node after the change, the same in every backend: a
// mode change keeps the type bits; mode, times and flags touch ctime; birth
// and change times are set as given.
inline Attr Changed(Attr a, const AttrChange& c, Time now) {
  switch (c.kind) {
    case AttrChange::Mode:
      a.mode = (a.mode & kTypeMask) | (c.mode & 07777);
      a.ctime = now;
      break;
    case AttrChange::Times:
      a.atime = c.atime;
      a.mtime = c.mtime;
      a.ctime = now;
      break;
    case AttrChange::Flags:
      a.flags = c.flags;
      a.ctime = now;
      break;
    case AttrChange::Birthtime:
      a.btime = c.time;
      break;
    case AttrChange::Ctime:
      a.ctime = c.time;
      break;
  }
  return a;
}

enum class XattrMode { Any, CreateOnly, ReplaceOnly };

// Called for every stored block of a range in ascending order; return false to stop.
using BlockVisitor = std::function<bool(uint64_t index, std::string_view data, const Digest& hash)>;

// The store comes in four parts (accounts, tree, blocks, reply records), one
// interface each, so that every backend is held to the same promises part by
// part. What all four promise:
//
// - Atomicity: a change is stored whole or not at all. A change that spans
//   parts (a write grows the file's size and charges the account's quota,
//   a removal drops the node, its blocks and attributes and gives the quota
//   back) is one transaction across them.
// - Visibility: once a call has answered, every Store of the same backend
//   (another worker, another frontend process) sees the change; a failed
//   call leaves nothing of itself visible, not even block data.
// - Ordering: changes of one account are applied one after another in the
//   order their calls were made from one thread; two Stores racing on one
//   account (two frontends) are serialised by the backend, never
//   interleaved, so the tree and the quota stay consistent.
// - Durability: an answered change survives the end of the frontend process
//   (kill -9). Whether it also survives a crash of the machine before
//   Sync answers is the backend's to say (BlockStore::Sync).
// - Failure: a backend that cannot be reached or refuses answers
//   refusal::kUnavailable for changes and reads alike (kEIO for a read that
//   found its data damaged), and the Store stays usable once it is back.
//
// A Store object is used by one thread at a time; open one per thread
// (Backend::Open).

// Accounts and sign-in state: accounts, quotas, signing keys, enrolment
// codes and the sign-in digests already used (times in seconds since the
// epoch).
class AccountStore {
 public:
  virtual ~AccountStore() = default;

  virtual Out<uint64_t> AddAccount(std::string_view email, std::string_view nickname, uint64_t quota, Format format,
                                   int64_t now) = 0;
  virtual Out<uint64_t> FindAccount(std::string_view email) = 0;
  virtual Out<void> AddCode(uint64_t accId, const Digest& codeHash, std::string_view label, int64_t expires) = 0;
  // Uses up the code (known, unused, unexpired at now) and stores the key; refusal::kBadCode otherwise.
  // keyCheck (empty: none sent) must be the account's, else refusal::kKeyMismatch and the code stays
  // unused; the account's first key sets it. Two enrolments racing for one code: one wins.
  virtual Out<Enrolment> Enrol(const Digest& codeHash, std::string_view publicKey, std::string_view keyCheck,
                               int64_t now) = 0;
  virtual Out<KeyRecord> GetKey(uint64_t keyId) = 0;
  // Records a sign-in digest until expires; refusal::kReplay when it is already
  // recorded, also when another frontend recorded it a moment before.
  virtual Out<void> RememberSignin(const Digest& digest, int64_t expires, int64_t now) = 0;
  virtual Out<AccountUsage> Usage(uint64_t acc) = 0;
};

// The node tree of one account and the nodes' extended attributes; paths are
// "/"-separated opaque components.
class TreeStore {
 public:
  virtual ~TreeStore() = default;

  virtual Out<uint64_t> NewNode(uint64_t acc, std::string_view path, uint32_t mode, Time now) = 0;
  virtual Out<void> RemoveNode(uint64_t acc, std::string_view path, bool dir, Time now) = 0;
  virtual Out<uint64_t> OpenNode(uint64_t acc, std::string_view path, bool dir) = 0;
  // Visits the directory's entries in order (ById: only those whose node id
  // is above after) and answers the directory's own attributes.
  virtual Out<Attr> Readdir(uint64_t acc, uint64_t inode, ListOrder order, uint64_t after,
                            const EntryVisitor& visit) = 0;
  virtual Out<Attr> StatPath(uint64_t acc, std::string_view path) = 0;
  virtual Out<Attr> StatInode(uint64_t acc, uint64_t inode) = 0;
  virtual Out<void> Rename(uint64_t acc, std::string_view oldPath, std::string_view newPath, Time now) = 0;
  virtual Out<void> ChangeAttr(uint64_t acc, std::string_view path, const AttrChange& change, Time now) = 0;
  // The name and value must fit the account's format: kENAMETOOLONG for a
  // longer name, refusal::kOutOfRange for a longer value. Quota counts both.
  virtual Out<void> SetXattr(uint64_t acc, std::string_view path, std::string_view name, std::string_view value,
                             XattrMode mode, Time now) = 0;
  virtual Out<std::string> GetXattr(uint64_t acc, std::string_view path, std::string_view name) = 0;
  virtual Out<void> RemoveXattr(uint64_t acc, std::string_view path, std::string_view name, Time now) = 0;
  virtual Out<std::vector<std::string>> ListXattr(uint64_t acc, std::string_view path) = 0;
};

// The blocks of regular files (and links). Blocks are stored as sent; their
// length is checked against the account's format (refusal::kBlockTooLong),
// which also says how much plaintext each holds.
class BlockStore {
 public:
  virtual ~BlockStore() = default;

  // Stores the blocks (replacing same indexes), grows size and block count;
  // answers the count stored. A reader never sees some of the blocks of one
  // Write without the others.
  virtual Out<uint64_t> Write(uint64_t acc, uint64_t inode, std::span<const BlockIn> blocks, Time now) = 0;
  // Sets fuuid to the file's identifier, then visits the stored blocks of [first, first+count).
  virtual Out<void> ReadBlocks(uint64_t acc, uint64_t inode, uint64_t first, uint64_t count, std::string& fuuid,
                               const BlockVisitor& visit) = 0;
  // Keeps blocks below offset, stores the given ones, drops all others, sets size and block count.
  virtual Out<void> Truncate(uint64_t acc, uint64_t inode, uint64_t offset, std::span<const BlockIn> blocks,
                             uint64_t numBlks, uint64_t size, Time now) = 0;
  // Answers once every committed change is on disk (on a backend that
  // commits durably, at once).
  virtual Out<void> Sync(uint64_t acc, uint64_t inode) = 0;
};

// Exactly-once: which call of a client session a change is. A client
// session (a random id the client makes at each start) holds a fixed table of
// slots; a data-changing call holds one slot for its whole life, resends
// included, under one sequence number, and the next call of the slot takes a
// higher one.
struct ReplyKey {
  std::string_view session;  // 1 to kMaxSessionId bytes
  uint32_t slot = 0;         // below kReplySlots
  uint64_t seq = 0;          // below kMaxReplySeq
};

// The outcome recorded for a slot's latest call: its result code, and the
// value its answer needs (the new node of NewNode, the block count of Write,
// else 0).
struct Reply {
  uint64_t seq = 0;
  Code code = kOk;
  uint64_t value = 0;
  bool operator==(const Reply&) const = default;
};

// The bounds of what a store keeps for exactly-once answers.
constexpr uint32_t kReplySlots = 64;             // slots per client session
constexpr size_t kMaxSessionId = 64;             // bytes
constexpr uint64_t kMaxReplySeq = uint64_t{1} << 62;  // fits a signed 64-bit column
constexpr size_t kReplySessionsPerAccount = 32;  // beyond, the least recently used goes
constexpr int64_t kReplySessionIdle = 24 * 3600;  // seconds unused after which a session may go
constexpr size_t kReplySessionsPerSweep = 256;   // sessions one ExpireReplySessions removes at most

// The recent outcomes of each client session's changes, so that a change
// sent again after a lost answer (to this frontend or another) is answered
// as the first time and applied once. Per (account, session, slot) the store
// keeps the latest sequence number with its outcome; sessions are bounded
// per account (kReplySessionsPerAccount, the least recently used go first)
// and go once idle (ExpireReplySessions) or ended (EndReplySession).
class ReplyStore {
 public:
  virtual ~ReplyStore() = default;

  // The slot's recorded outcome; none when the session or slot has none.
  virtual Out<std::optional<Reply>> FindReply(uint64_t acc, std::string_view session, uint32_t slot) = 0;
  // From here until ForgetReply, a TreeStore or BlockStore change that
  // succeeds stores {key.seq, kOk, value} as the slot's outcome in the SAME
  // transaction as the change (both or neither survive any crash), and marks
  // the session used at now. When the slot holds key.seq or a later one
  // already (a copy of the call was applied meanwhile, on any frontend), the
  // change fails with refusal::kStaleSeq and nothing of it is stored. Calls that
  // change nothing (reads, failures) store nothing.
  virtual void ExpectReply(uint64_t acc, const ReplyKey& key, Time now) = 0;
  virtual void ForgetReply() = 0;
  // Stores code as the slot's outcome for key.seq on its own (for a change
  // that failed and so changed nothing); refusal::kStaleSeq when the slot holds
  // key.seq or a later one already.
  virtual Out<void> RecordReply(uint64_t acc, const ReplyKey& key, Code code, Time now) = 0;
  // The session's outcomes go (the client ended it).
  virtual Out<void> EndReplySession(uint64_t acc, std::string_view session) = 0;
  // Sessions last used before idleSince go, at most kReplySessionsPerSweep
  // of them; answers how many went. Cheap when there are none.
  virtual Out<uint64_t> ExpireReplySessions(int64_t idleSince) = 0;
};

// What ExpectReply armed, as a backend keeps it until the change commits:
// the key (its session copied) and the time that marks the session used.
struct PendingReply {
  uint64_t acc = 0;
  std::string session;
  uint32_t slot = 0;
  uint64_t seq = 0;
  Time now;
};

// ExpectReply for the life of a scope.
class ExpectedReply {
 public:
  ExpectedReply(ReplyStore& s, uint64_t acc, const ReplyKey& key, Time now) : s_(s) { s_.ExpectReply(acc, key, now); }
  ~ExpectedReply() { s_.ForgetReply(); }
  ExpectedReply(const ExpectedReply&) = delete;
  ExpectedReply& operator=(const ExpectedReply&) = delete;

 private:
  ReplyStore& s_;
};

// The whole store of one backend.
class Store : public AccountStore, public TreeStore, public BlockStore, public ReplyStore {
 public:
  // The room left for new data where the backend keeps it.
  virtual Out<Space> DiskSpace() = 0;
};

}  // namespace vornsrv
