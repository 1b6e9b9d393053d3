// Namespace and metadata requests.
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <optional>

#include "tovellib/time_convert.h"
#include "tovellib/utils.h"
#include "vornsrv/handlers.h"

namespace vornsrv {
namespace {

void ToProto(const Attr& a, proto::Stat* s) {
  s->set_inode(a.inode);
  s->set_mode(a.mode);
  tovel::SetTimestamp(s->mutable_ctime(), a.ctime);
  tovel::SetTimestamp(s->mutable_atime(), a.atime);
  tovel::SetTimestamp(s->mutable_mtime(), a.mtime);
  tovel::SetTimestamp(s->mutable_birthtime(), a.btime);
  s->set_flags(a.flags);
  s->set_size(a.size);
  s->set_numblks(a.numBlks);
  s->set_blocksize(static_cast<uint32_t>(kBlockSize));
  s->set_xattrs(a.xattrs);
}

// Bytes a repeated message element adds to its parent: key, length, body.
size_t ElementSize(size_t body) { return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(body) + body; }

// A wire time with nanoseconds outside 0..999999999 is refused.
std::optional<Time> FromProto(const google::protobuf::Timestamp& t) {
  if (!tovel::ValidTimestamp(t)) return std::nullopt;
  return tovel::InstantOf(t);
}

// Applies the change and fills stat with the node's attributes after it, so
// the client need not ask for them; should that read fail, the change stands
// all the same and the answer goes without them.
Code ChangeAndStat(HandlerContext& c, std::string_view path, const AttrChange& ch, proto::Stat* stat) {
  auto r = c.store.ChangeAttr(c.account, path, ch, c.now);
  if (!r) return r.error();
  if (auto a = c.store.StatPath(c.account, path)) ToProto(*a, stat);
  return kOk;
}

// Sets the one time of the node that kind names (its birth or change time).
Code SetOneTime(HandlerContext& c, std::string_view path, const google::protobuf::Timestamp& wire,
                AttrChange::Kind kind, proto::Stat* stat) {
  auto t = FromProto(wire);
  if (!t) return refusal::kBadRequest;
  AttrChange ch;
  ch.kind = kind;
  ch.time = *t;
  return ChangeAndStat(c, path, ch, stat);
}

}  // namespace

// An account with a quota sees the quota as its volume, the space left of it
// as free, and no more available than the disk can still take; one without
// sees the data directory's disk. Nodes are counted by what they cost.
Code HandleGetStatfs(HandlerContext& c, const proto::GetStatfs&, proto::GetStatfsRes& res) {
  auto u = c.store.Usage(c.account);
  if (!u) return u.error();
  auto disk = c.store.DiskSpace();
  if (!disk) return disk.error();
  uint64_t total = disk->total, freeBytes = disk->free, avail = disk->available;
  if (u->quota > 0) {
    uint64_t left = u->quota > u->used ? u->quota - u->used : 0;
    total = u->quota;
    freeBytes = std::min(left, freeBytes);
    avail = std::min(left, avail);
  }
  auto* s = res.mutable_statfs();
  s->set_bsize(kBlockSize);
  s->set_frsize(kBlockSize);
  s->set_numblks(total / kBlockSize);
  s->set_bfree(freeBytes / kBlockSize);
  s->set_bavail(avail / kBlockSize);
  s->set_files(u->nodes + freeBytes / kNodeCharge);
  s->set_ffree(freeBytes / kNodeCharge);
  s->set_favail(avail / kNodeCharge);
  s->set_namemax(255);
  return kOk;
}

// The new node's attributes are read back once it is made; should that read
// fail, the node exists all the same and the answer goes without them.
Code HandleNewNode(HandlerContext& c, const proto::NewNode& req, proto::NewNodeRes& res) {
  auto r = c.store.NewNode(c.account, req.path(), req.mode(), c.now);
  if (!r) return r.error();
  res.set_inode(*r);
  if (auto a = c.store.StatInode(c.account, *r)) ToProto(*a, res.mutable_stat());
  return kOk;
}

Code ReplayNewNode(HandlerContext& c, const Reply& r, proto::NewNodeRes& res) {
  if (r.code != kOk) return r.code;
  res.set_inode(r.value);
  if (auto a = c.store.StatInode(c.account, r.value)) ToProto(*a, res.mutable_stat());
  return kOk;
}

Code HandleRemoveNode(HandlerContext& c, const proto::RemoveNode& req, proto::RemoveNodeRes&) {
  return ResultCode(c.store.RemoveNode(c.account, req.path(), req.dir(), c.now));
}

Code HandleOpenNode(HandlerContext& c, const proto::OpenNode& req, proto::OpenNodeRes& res) {
  auto r = c.store.OpenNode(c.account, req.path(), req.dir());
  if (r) res.set_inode(*r);
  return ResultCode(r);
}

namespace {

// Fills res with the directory's entries in the given order from after on,
// as many as fit in one answer (and, paged, in one page); answers the last
// node id taken when entries are left over, else 0.
Out<uint64_t> ListInto(HandlerContext& c, uint64_t inode, ListOrder order, uint64_t after, size_t maxEntries,
                       proto::ReaddirRes& res) {
  res.clear_nodes();
  size_t bytes = 0;
  bool more = false;
  uint64_t last = 0;
  auto dir = c.store.Readdir(c.account, inode, order, after, [&](const Entry& e) {
    proto::Node n;
    n.set_name(e.name);
    ToProto(e.attr, n.mutable_stat());
    size_t size = ElementSize(n.ByteSizeLong());
    if (static_cast<size_t>(res.nodes_size()) >= maxEntries || bytes + size > kMaxListingBytes) {
      more = true;
      return false;
    }
    bytes += size;
    *res.add_nodes() = std::move(n);
    last = e.attr.inode;
    return true;
  });
  if (!dir) return Err(dir.error());
  ToProto(*dir, res.mutable_stat());
  return more ? last : 0;
}

}  // namespace

// A client that pages ("readdir-pages") gets the entries in node-id order,
// at most one page per answer: cursor 0 asks for the first page, any other
// cursor for the entries whose id is above it, and next is the last id of the
// page (0 after the last page), so entries added or removed between pages
// never shift the others. Any other client gets the whole listing by name,
// or the refusal of an answer too large for its frame: never a silent part.
Code HandleReaddir(HandlerContext& c, const proto::Readdir& req, proto::ReaddirRes& res) {
  if (!tovel::ValidateInode(req.inode())) return kENOENT;
  if (!req.paged() && req.cursor() == 0) {
    auto whole = ListInto(c, req.inode(), ListOrder::ByName, 0, SIZE_MAX, res);
    if (!whole) return whole.error();
    if (*whole != 0) {
      res.Clear();
      return refusal::kTooLarge;
    }
    return kOk;
  }
  auto next = ListInto(c, req.inode(), ListOrder::ById, req.cursor(), kMaxPageEntries, res);
  if (!next) return next.error();
  res.set_next(*next);
  return kOk;
}

Code HandleGetStat(HandlerContext& c, const proto::GetStat& req, proto::GetStatRes& res) {
  auto a = tovel::ValidateInode(req.inode()) ? c.store.StatInode(c.account, req.inode())
                                               : c.store.StatPath(c.account, req.path());
  if (a) ToProto(*a, res.mutable_stat());
  return ResultCode(a);
}

Code HandleRename(HandlerContext& c, const proto::Rename& req, proto::RenameRes&) {
  return ResultCode(c.store.Rename(c.account, req.oldpath(), req.newpath(), c.now));
}

// Names and values longer than any format allows are refused here; the store
// checks them once more against the account's own format.
Code HandleSetxattr(HandlerContext& c, const proto::Setxattr& req, proto::SetxattrRes&) {
  if (req.name().empty()) return refusal::kBadRequest;
  if (req.name().size() > kLongestXattrName) return kENAMETOOLONG;
  if (req.value().size() > kLongestXattrValue) return refusal::kOutOfRange;
  XattrMode mode;
  switch (req.flags()) {
    case 0: mode = XattrMode::Any; break;
    case 1: mode = XattrMode::CreateOnly; break;
    case 2: mode = XattrMode::ReplaceOnly; break;
    default: return refusal::kBadRequest;
  }
  return ResultCode(c.store.SetXattr(c.account, req.path(), req.name(), req.value(), mode, c.now));
}

Code HandleGetxattr(HandlerContext& c, const proto::Getxattr& req, proto::GetxattrRes& res) {
  auto v = c.store.GetXattr(c.account, req.path(), req.name());
  if (v) res.set_value(std::move(*v));
  return ResultCode(v);
}

Code HandleRemovexattr(HandlerContext& c, const proto::Removexattr& req, proto::RemovexattrRes&) {
  return ResultCode(c.store.RemoveXattr(c.account, req.path(), req.name(), c.now));
}

Code HandleListxattr(HandlerContext& c, const proto::Listxattr& req, proto::ListxattrRes& res) {
  auto names = c.store.ListXattr(c.account, req.path());
  if (!names) return names.error();
  for (auto& n : *names) res.add_names(std::move(n));
  return kOk;
}

Code ReplayAttrChange(HandlerContext& c, std::string_view path, const Reply& r, proto::Stat* stat) {
  if (r.code != kOk) return r.code;
  if (auto a = c.store.StatPath(c.account, path)) ToProto(*a, stat);
  return kOk;
}

Code HandleChmod(HandlerContext& c, const proto::Chmod& req, proto::ChmodRes& res) {
  AttrChange ch;
  ch.kind = AttrChange::Mode;
  ch.mode = req.mode();
  return ChangeAndStat(c, req.path(), ch, res.mutable_stat());
}

Code HandleUtimens(HandlerContext& c, const proto::Utimens& req, proto::UtimensRes& res) {
  auto a = FromProto(req.atime()), m = FromProto(req.mtime());
  if (!a || !m) return refusal::kBadRequest;
  AttrChange ch;
  ch.kind = AttrChange::Times;
  ch.atime = *a;
  ch.mtime = *m;
  return ChangeAndStat(c, req.path(), ch, res.mutable_stat());
}

Code HandleChflags(HandlerContext& c, const proto::Chflags& req, proto::ChflagsRes& res) {
  AttrChange ch;
  ch.kind = AttrChange::Flags;
  ch.flags = req.flags();
  return ChangeAndStat(c, req.path(), ch, res.mutable_stat());
}

Code HandleSetcrtime(HandlerContext& c, const proto::Setcrtime& req, proto::SetcrtimeRes& res) {
  return SetOneTime(c, req.path(), req.time(), AttrChange::Birthtime, res.mutable_stat());
}

Code HandleSetchgtime(HandlerContext& c, const proto::Setchgtime& req, proto::SetchgtimeRes& res) {
  return SetOneTime(c, req.path(), req.time(), AttrChange::Ctime, res.mutable_stat());
}

}  // namespace vornsrv
