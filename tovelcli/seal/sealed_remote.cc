/*
 * Turns plain remote operations into sealed ones on the way down and opens the replies on the way
 * up. A call takes its own reference to the current format, seals what it sends, calls the carrier
 * and opens the names, blocks or values that return. Sealing comes before the operation is sent,
 * so a failure there leaves the server's data unchanged. Result codes, inodes, offsets, sizes,
 * modes and times pass through as they are. Attribute values need an extra request for the inode
 * they are bound to.
 */
#include "tovelcli/seal/sealed_remote.h"

#include "tovellib/log.h"

namespace tovelcli::seal {

Result<std::unique_ptr<SealedRemote>> SealedRemote::Make(WireOps& wire, const tovel::crypt::Key& contentKey,
                                                         Format format) {
  // Made before the layer, so an unknown format or a failure to set up the keys yields an error
  // and no object.
  auto f = MakeFormat(format, contentKey);
  if (!f) return std::unexpected(f.error());
  return std::make_unique<SealedRemote>(wire, std::move(*f));
}

SealedRemote::SealedRemote(WireOps& wire, std::unique_ptr<ContentFormat> format)
    : wire_(wire), format_(std::move(format)) {}

void SealedRemote::SetFormat(std::unique_ptr<ContentFormat> format) {
  // After the swap this holds the former format. It is declared before the lock and so destroyed
  // after it: if this was the last reference, the old format is freed with the mutex already
  // released.
  std::shared_ptr<const ContentFormat> next = std::move(format);
  std::lock_guard lock(formatMu_);
  format_.swap(next);
}

std::shared_ptr<const ContentFormat> SealedRemote::current() const {
  // Copying the pointer is what needs the lock. The copy then keeps the format alive for the
  // caller, even if SetFormat replaces it in the middle of a call.
  std::lock_guard lock(formatMu_);
  return format_;
}

Format SealedRemote::format() const { return current()->Id(); }

// Every call that seals or opens: the format of the call, held for its whole
// run (a sign-in may set the next one meanwhile).
#define VORN_FORMAT(f)         \
  auto f = current();          \
  if (!f) return tovel::Fail(kNoContentFormat)

// Every call with a path: seal it (nothing is sent when that fails), then
// hand the sealed path to the carrier.
#define VORN_WITH_PATH(var, path)                         \
  auto var = SealPath(*f, path);                          \
  if (!var) return std::unexpected(var.error())

Result<std::vector<FileBlock>> SealedRemote::sealBlocks(const ContentFormat& format, uint64_t inode,
                                                        const std::vector<FileBlock>& blocks) {
  std::vector<FileBlock> sealed(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The offset travels in the clear and is also the index the block is sealed under, so both
    // must come from the same field. Order and number of blocks stay as given.
    sealed[i].offset = blocks[i].offset;
    // SealBlock takes non-empty blocks only; openBlocks makes the same exception, so the two have
    // to change together.
    if (blocks[i].data.empty()) continue;  // an empty block is sent empty
    if (auto r = format.SealBlock(inode, blocks[i].offset, blocks[i].data, sealed[i].data); !r)
      return std::unexpected(r.error());
  }
  return sealed;
}

Result<std::vector<FileBlock>> SealedRemote::openBlocks(const ContentFormat& format, uint64_t inode,
                                                        Result<std::vector<FileBlock>> got) {
  // A carrier's error passes through here, which lets Read and CachedRead hand over their result
  // unchecked.
  if (!got) return got;
  // Shared by all rounds: after the swap below it holds the sealed bytes of the block just opened,
  // and OpenBlock replaces them, so the buffer can be used again for the next block.
  std::string plain;
  for (auto& b : *got) {
    if (b.data.empty()) continue;  // returned empty, as sent
    // Opens under the offset the reply states. In v2 a block sealed for index 5 but returned as 6
    // therefore fails to authenticate.
    if (auto r = format.OpenBlock(inode, b.offset, b.data, plain); !r) {
      VLOG("inode {} block {}: does not open: {}", inode, b.offset, r.error().msg);
      // One block that does not open fails the whole read; the blocks opened before it are dropped
      // too.
      return std::unexpected(r.error());
    }
    std::swap(b.data, plain);
  }
  return got;
}

Result<std::pair<int32_t, uint64_t>> SealedRemote::inodeOf(WireOps& wire, const std::string& sealedPath) {
  auto st = wire.GetStat(sealedPath, 0);  // inode 0: the server looks the path up
  if (!st) return std::unexpected(st.error());
  // A code from the server is a successful Result with that code and inode 0, so callers can
  // answer with the code instead of an error. Check first before using second.
  if (st->code != 0) return std::pair{st->code, uint64_t{0}};
  // Inode 0 would bind a value to no real file, so it is refused here, before anything is sealed
  // under it.
  if (!st->stat || st->stat->inode() == 0) return tovel::Fail("getstat: no inode for the path");
  return std::pair{0, st->stat->inode()};
}

// Nothing here is sealed, so no format is asked for and the call works even before one is set. The
// same goes for Flush and the two releases below.
Result<std::optional<proto::Statfs>> SealedRemote::GetStatfs() { return wire_.GetStatfs(); }

// The new node's attributes hold no name, so they come back as sent, as for GetStat.
Result<StatReply> SealedRemote::NewNode(const std::string& path, uint32_t mode) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  return wire_.NewNode(*p, mode);
}

Result<int32_t> SealedRemote::RemoveNode(const std::string& path, bool dir) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  return wire_.RemoveNode(*p, dir);
}

Result<OpenReply> SealedRemote::OpenNode(const std::string& path, bool dir) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  return wire_.OpenNode(*p, dir);
}

Result<ReaddirReply> SealedRemote::Readdir(const std::string& path, uint64_t inode) {
  // Taken although the path is not sealed: the names in the reply need it, and without a format
  // nothing is sent at all.
  VORN_FORMAT(f);
  auto r = wire_.Readdir({}, inode);  // only the inode travels
  if (!r) return r;
  // One name that does not open fails the listing as a whole; one that
  // opens to something no directory entry can be named is left out.
  size_t kept = 0;
  // Compacts the list in place, with kept as the next free slot. If the second of three entries
  // opens to "..", the first stays at 0, the third moves from 2 to 1, and the resize to 2 cuts off
  // the rest.
  for (auto& node : r->nodes) {
    auto name = f->OpenName(node.name());
    if (!name) {
      VLOG("inode {}: a directory entry's name does not open: {}", inode, name.error().msg);
      return std::unexpected(name.error());
    }
    if (!IsEntryName(*name)) {
      VLOG("inode {}: an entry whose name opens to {} is left out", inode, DescribeBadName(*name));
      continue;
    }
    node.set_name(std::move(*name));
    // Until an entry has been left out, slot and entry are the same object, and the test avoids
    // moving it onto itself.
    if (&r->nodes[kept] != &node) r->nodes[kept] = std::move(node);
    ++kept;
  }
  r->nodes.resize(kept);
  return r;
}

Result<SealedRemote::RootNames> SealedRemote::CountRootNames() {
  VORN_FORMAT(f);
  return CountRootNames(wire_, *f);
}

// Static, so it can try a format over a carrier that no layer uses yet. It asks for the root's
// inode first and then lists that inode.
Result<SealedRemote::RootNames> SealedRemote::CountRootNames(WireOps& wire, const ContentFormat& format) {
  // "/" has no component to seal and comes out unchanged, so the root is found whatever the key
  // is.
  auto p = SealPath(format, "/");
  if (!p) return std::unexpected(p.error());
  auto root = inodeOf(wire, *p);
  if (!root) return std::unexpected(root.error());
  // The caller gets counts and no result code, so a code from the server has to become an error
  // here.
  if (root->first != 0) return tovel::Fail(fmt::format("root: result code {}", root->first));
  auto r = wire.Readdir(*p, root->second);
  if (!r) return std::unexpected(r.error());
  RootNames names;
  for (const auto& node : r->nodes) {
    ++names.entries;
    // A name that does not open is a result here, not a failure, and the loop goes on. An empty
    // root gives 0 of 0, which says nothing about the key.
    if (format.OpenName(node.name())) ++names.opened;
  }
  return names;
}

Result<StatReply> SealedRemote::GetStat(const std::string& path, uint64_t inode) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  return wire_.GetStat(*p, inode);
}

Result<int32_t> SealedRemote::Rename(const std::string& oldpath, const std::string& newpath) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(o, oldpath);
  // Both paths are sealed before the request goes out, so a failure on the new one leaves the old
  // one in place.
  VORN_WITH_PATH(n, newpath);
  return wire_.Rename(*o, *n);
}

Result<void> SealedRemote::Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks,
                                    uint64_t numBlks, uint64_t size) {
  VORN_FORMAT(f);
  // The blocks sent along are sealed just as for Write, under their own offsets; the other numbers
  // go down unchanged.
  auto sealed = sealBlocks(*f, inode, blocks);
  if (!sealed) return std::unexpected(sealed.error());
  return wire_.Truncate(inode, offset, *sealed, numBlks, size);
}

Result<std::vector<FileBlock>> SealedRemote::Read(uint64_t inode, uint64_t blkofst, uint64_t count) {
  VORN_FORMAT(f);
  // The request carries plain numbers, so only the reply needs work. Blocks are opened under the
  // inode asked for, so in v2 a block of another file does not open.
  return openBlocks(*f, inode, wire_.Read(inode, blkofst, count));
}

// The carrier keeps the block cache store in the stored bytes (its digests
// are digests of them); only what is returned is opened.
Result<std::vector<FileBlock>> SealedRemote::CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) {
  VORN_FORMAT(f);
  return openBlocks(*f, inode, wire_.CachedRead(inode, blkofst, count));
}

Result<uint64_t> SealedRemote::Write(uint64_t inode, const std::vector<FileBlock>& blocks) {
  VORN_FORMAT(f);
  // Sealed into a new list, and the first failure ends the call before any block has been sent.
  auto sealed = sealBlocks(*f, inode, blocks);
  if (!sealed) return std::unexpected(sealed.error());
  return wire_.Write(inode, *sealed);
}

Result<void> SealedRemote::Flush(uint64_t inode) { return wire_.Flush(inode); }

Result<int32_t> SealedRemote::Release(uint64_t inode, bool dir) { return wire_.Release(inode, dir); }

void SealedRemote::ReleaseUnwaited(uint64_t inode, bool dir) { wire_.ReleaseUnwaited(inode, dir); }

Result<int32_t> SealedRemote::Setxattr(const std::string& path, const std::string& name, const std::string& value,
                                       int32_t flags) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  // A format that leaves attributes in the clear needs no inode, which saves the extra GetStat.
  // The path is sealed all the same.
  if (!f->SealsXattrs()) return wire_.Setxattr(*p, name, value, flags);
  // Sealed before the inode is asked for, so a failure here costs no request.
  auto n = f->SealXattrName(name);
  if (!n) return std::unexpected(n.error());
  auto inode = inodeOf(wire_, *p);
  if (!inode) return std::unexpected(inode.error());
  // The server's own code, for example for a path that does not exist, is the answer; no attribute
  // is sent.
  if (inode->first != 0) return inode->first;
  // Bound to the plain name, not to the sealed n. Getxattr opens with the plain name too, and a
  // change on one side alone would make stored values unreadable.
  auto v = f->SealXattrValue(inode->second, name, value);
  if (!v) return std::unexpected(v.error());
  return wire_.Setxattr(*p, *n, *v, flags);
}

Result<XattrReply> SealedRemote::Getxattr(const std::string& path, const std::string& name) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  if (!f->SealsXattrs()) return wire_.Getxattr(*p, name);
  auto n = f->SealXattrName(name);
  if (!n) return std::unexpected(n.error());
  auto r = wire_.Getxattr(*p, *n);
  // An error or a code such as a missing attribute ends the call here, before the inode is
  // requested.
  if (!r || r->code != 0) return r;
  auto inode = inodeOf(wire_, *p);
  if (!inode) return std::unexpected(inode.error());
  if (inode->first != 0) return XattrReply{inode->first, {}};  // gone meanwhile
  auto v = f->OpenXattrValue(inode->second, name, r->value);
  if (!v) {
    VLOG("inode {} attribute {}: value does not open: {}", inode->second, *n, v.error().msg);
    return std::unexpected(v.error());
  }
  return XattrReply{0, std::move(*v)};
}

Result<int32_t> SealedRemote::Removexattr(const std::string& path, const std::string& name) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  // No value is involved, so the path's inode is not needed.
  auto n = f->SealXattrName(name);
  if (!n) return std::unexpected(n.error());
  return wire_.Removexattr(*p, *n);
}

Result<ListxattrReply> SealedRemote::Listxattr(const std::string& path) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  auto r = wire_.Listxattr(*p);
  // Either the carrier's error or names that were never sealed: both go back as they came.
  if (!r || !f->SealsXattrs()) return r;
  // Each name is replaced in place, so the order stays. One that does not open fails the whole
  // list, and the caller never gets a mix of plain and sealed names.
  for (auto& sealed : r->names) {
    auto name = f->OpenXattrName(sealed);
    if (!name) {
      VLOG("listxattr: an attribute name does not open: {}", name.error().msg);
      return std::unexpected(name.error());
    }
    sealed = std::move(*name);
  }
  return r;
}

// The attributes an attribute change answers hold no name either: they come
// back as sent.
Result<StatReply> SealedRemote::Chmod(const std::string& path, uint32_t mode) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  return wire_.Chmod(*p, mode);
}

Result<StatReply> SealedRemote::Utimens(const std::string& path, Instant atime, Instant mtime) {
  VORN_FORMAT(f);
  // Here, as in the other attribute changes, the path is all that gets sealed; the times reach the
  // server in the clear.
  VORN_WITH_PATH(p, path);
  return wire_.Utimens(*p, atime, mtime);
}

Result<StatReply> SealedRemote::Chflags(const std::string& path, uint32_t flags) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  return wire_.Chflags(*p, flags);
}

Result<StatReply> SealedRemote::Setcrtime(const std::string& path, Instant time) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  return wire_.Setcrtime(*p, time);
}

Result<StatReply> SealedRemote::Setchgtime(const std::string& path, Instant time) {
  VORN_FORMAT(f);
  VORN_WITH_PATH(p, path);
  return wire_.Setchgtime(*p, time);
}

#undef VORN_WITH_PATH
#undef VORN_FORMAT

}  // namespace tovelcli::seal
