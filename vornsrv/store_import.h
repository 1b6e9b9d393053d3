// Copying a store into another backend (vornsrv migrate): the rows of every
// part with their ids kept, so that inode numbers, key ids and account ids
// mean the same after the move. The source is read, never changed; the
// target takes rows idempotently, so a copy cut short is resumed by running
// it again.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vornsrv/store.h"

namespace vornsrv {

struct AccountRow {
  uint64_t id = 0;
  std::string email, nickname;
  uint64_t quota = 0, used = 0;
  uint64_t root = 0;  // the root directory's inode (0: none yet)
  int64_t created = 0;
  Format format = Format::V1;
  std::string keyCheck;  // empty: none
};

struct KeyRow {
  uint64_t id = 0, accId = 0;
  std::string publicKey, label;
  int64_t created = 0;
};

struct CodeRow {
  Digest codeHash{};
  uint64_t accId = 0;
  std::string label;
  int64_t expires = 0;
};

struct SigninRow {
  Digest digest{};
  int64_t expires = 0;
};

struct NodeRow {
  uint64_t accId = 0, parent = 0;  // parent 0: the account's root
  std::string name;
  Attr attr;          // attr.inode is the node's id; attr.xattrs its attribute count
  std::string fuuid;  // empty: none
};

struct XattrRow {
  uint64_t inode = 0;
  std::string name, value;
};

// One stored block with the digest the source keeps for it.
struct BlockRow {
  uint64_t index = 0;
  std::string data;
  Digest hash{};
};

// Row counts of a store, for the check after a copy.
struct StoreCounts {
  uint64_t accounts = 0, keys = 0, codes = 0, signins = 0, nodes = 0, xattrs = 0, blocks = 0;
  uint64_t blockBytes = 0;
  bool operator==(const StoreCounts&) const = default;
};

// The receiving side of a copy, implemented by a backend that can be a
// target. Every Put replaces a row of the same key (so running a copy twice
// is harmless); PutBlocks replaces all blocks of the file at once.
class StoreImport {
 public:
  virtual ~StoreImport() = default;
  virtual Out<void> PutAccount(const AccountRow& row) = 0;
  virtual Out<void> PutKey(const KeyRow& row) = 0;
  virtual Out<void> PutCode(const CodeRow& row) = 0;
  virtual Out<void> PutSignin(const SigninRow& row) = 0;
  virtual Out<void> PutNode(const NodeRow& row) = 0;
  virtual Out<void> PutXattr(const XattrRow& row) = 0;
  // All blocks of one file, replacing any it has (and their data).
  virtual Out<void> PutBlocks(uint64_t inode, std::span<const BlockRow> blocks) = 0;
  // The digests the target holds for the file's blocks, by index, after
  // reading each block's data back and hashing it (a block whose data does
  // not match its recorded digest is reported with the hash of what was read).
  virtual Out<std::vector<std::pair<uint64_t, Digest>>> ReadBackDigests(uint64_t inode) = 0;
  // How many blocks the target holds for the file (a file already copied
  // whole is skipped when a copy resumes).
  virtual Out<uint64_t> BlockCount(uint64_t inode) = 0;
  // After the rows: id sequences move past the highest id copied.
  virtual Out<void> Finish() = 0;
  virtual Out<StoreCounts> Counts() = 0;
};

}  // namespace vornsrv
