// The typed remote operations as carried: one request per call through
// Exec, the result code split at -10000 (a refused request becomes the error
// "errno=%d" that carries the code). Every operation goes through roundtrip,
// so no refusal of a data-changing request is ever dropped.
#include "tovelcli/carrier.h"

#include <algorithm>
#include <unordered_set>

#include "tovelcli/cached_read.h"
#include "tovelcli/listing_limits.h"
#include "tovelcli/ticket.h"
#include "tovellib/codec.h"
#include "tovellib/log.h"
#include "tovellib/time_convert.h"

namespace tovelcli {

namespace {

// The result code in a response's header; one without a header counts as 0.
template <class Res>
int32_t HeaderCode(const Res& res) {
  return res.has_h() ? res.h().code() : 0;
}

// The blocks into the request: the one copy of the sealed bytes on their way
// out (the caller keeps its blocks for a resend).
void CopyBlocksIn(const std::vector<FileBlock>& blocks, google::protobuf::RepeatedPtrField<proto::FileBlock>* out) {
  out->Reserve(static_cast<int>(blocks.size()));
  for (const auto& b : blocks) {
    proto::FileBlock* fb = out->Add();
    fb->set_offset(b.offset);
    fb->set_data(b.data);
  }
}

// What one listing has taken so far, against the bounds of listing_limits.h.
class ListingBound {
 public:
  Result<void> Take(const proto::ReaddirRes& page) {
    ++pages_;
    entries_ += static_cast<size_t>(page.nodes_size());
    for (const auto& node : page.nodes()) bytes_ += node.ByteSizeLong();
    if (pages_ > kMaxListingPages || entries_ > kMaxListingEntries || bytes_ > kMaxListingBytes) {
      VLOG("{}: {} pages, {} entries, {} bytes so far (at most {}, {}, {})", kListingTooLarge, pages_, entries_,
           bytes_, kMaxListingPages, kMaxListingEntries, kMaxListingBytes);
      return tovel::Fail(kListingTooLarge);
    }
    return {};
  }

 private:
  size_t pages_ = 0, entries_ = 0, bytes_ = 0;
};

}  // namespace

Carrier::Carrier(FtpClient& client, const SigninAnswer& answer)
    : c_(client),
      readdirPages_(answer.readdirPages),
      exactlyOnce_(answer.exactlyOnce),
      writes_(std::make_shared<WriteOrder>(answer.orderedPushes)) {}

Carrier::Carrier(const Carrier& base, const Ticket& ticket)
    : c_(base.c_),
      readdirPages_(base.readdirPages_),
      exactlyOnce_(base.exactlyOnce_),
      writes_(base.writes_),
      ticket_(ticket) {}

std::unique_ptr<WireOps> Carrier::Ticketed(const Ticket& ticket) {
  return std::unique_ptr<WireOps>(new Carrier(*this, ticket));
}

std::string Carrier::takeTicket(const google::protobuf::Message& req) {
  if (!ticket_ || !exactlyOnce_ || !TakesTicket(tovel::GetFuncHashVal(req))) return {};
  std::string fields = TicketFields(*ticket_);
  ticket_.reset();  // once per attempt
  return fields;
}

template <class Res>
Result<Res> Carrier::splitAtThreshold(Result<void> sent, Res res) {
  if (!sent) return std::unexpected(sent.error());
  if (int32_t code = HeaderCode(res); tovel::refusal::IsRefusal(code)) return std::unexpected(RefusalError(code));
  return res;
}

template <class Res, class Req>
Result<Res> Carrier::roundtrip(const Req& req, uint32_t blocksField, std::span<const FileBlock> blocks) {
  const std::string ticket = takeTicket(req);
  Res res;
  auto r = c_.ExecWithBlocks(req, blocksField, blocks, res, ticket);
  return splitAtThreshold(std::move(r), std::move(res));
}

template <class Res, class Req>
Result<int32_t> Carrier::codeOf(const Req& req) {
  auto res = roundtrip<Res>(req);
  if (!res) return std::unexpected(res.error());
  return HeaderCode(*res);
}

template <class Res, class Req>
Result<StatReply> Carrier::statOf(const Req& req) {
  auto res = roundtrip<Res>(req);
  if (!res) return std::unexpected(res.error());
  StatReply out;
  out.code = HeaderCode(*res);
  if (res->has_stat()) out.stat = std::move(*res->mutable_stat());
  return out;
}

Result<std::optional<proto::Statfs>> Carrier::GetStatfs() {
  proto::GetStatfs req;
  auto res = roundtrip<proto::GetStatfsRes>(req);
  if (!res) return std::unexpected(res.error());
  if (!res->has_statfs()) return std::optional<proto::Statfs>{};
  return std::optional<proto::Statfs>(std::move(*res->mutable_statfs()));
}

Result<StatReply> Carrier::NewNode(const std::string& path, uint32_t mode) {
  proto::NewNode req;
  req.set_path(path);
  req.set_mode(mode);
  return statOf<proto::NewNodeRes>(req);
}

Result<int32_t> Carrier::RemoveNode(const std::string& path, bool dir) {
  proto::RemoveNode req;
  req.set_path(path);
  req.set_dir(dir);
  return codeOf<proto::RemoveNodeRes>(req);
}

Result<OpenReply> Carrier::OpenNode(const std::string& path, bool dir) {
  proto::OpenNode req;
  req.set_path(path);
  req.set_dir(dir);
  auto res = roundtrip<proto::OpenNodeRes>(req);
  if (!res) return std::unexpected(res.error());
  return OpenReply{HeaderCode(*res), res->inode()};
}

Result<ReaddirReply> Carrier::Readdir(const std::string& /*path: not sent*/, uint64_t inode) {
  if (readdirPages_) return readdirPages(inode);
  proto::Readdir req;
  req.set_inode(inode);
  auto res = roundtrip<proto::ReaddirRes>(req);
  if (!res) return std::unexpected(res.error());
  ReaddirReply out;
  out.code = HeaderCode(*res);
  if (res->has_stat()) out.stat = std::move(*res->mutable_stat());
  ListingBound bound;
  if (auto r = bound.Take(*res); !r) return std::unexpected(r.error());
  out.nodes.reserve(res->nodes_size());
  for (auto& node : *res->mutable_nodes()) out.nodes.push_back(std::move(node));
  return out;
}

// Page after page from cursor 0, each request marked as paged, until a page
// names no next one; the whole listing is one reply with the first
// page's code and directory stat. A failed page fails the listing; a page
// whose code is not 0 ends it with that code and no entries. A cursor that
// comes round again, or a page that brings nothing yet promises more, would
// never end: an error.
Result<ReaddirReply> Carrier::readdirPages(uint64_t inode) {
  ReaddirReply out;
  ListingBound bound;
  std::unordered_set<uint64_t> asked{0};
  proto::Readdir req;
  req.set_inode(inode);
  req.set_paged(true);
  for (bool first = true;; first = false) {
    auto res = roundtrip<proto::ReaddirRes>(req);
    if (!res) return std::unexpected(res.error());
    int32_t code = HeaderCode(*res);
    if (first) {
      out.code = code;
      if (res->has_stat()) out.stat = std::move(*res->mutable_stat());
    } else if (code != 0) {
      return ReaddirReply{code, std::move(out.stat), {}};
    }
    if (auto r = bound.Take(*res); !r) return std::unexpected(r.error());
    for (auto& node : *res->mutable_nodes()) out.nodes.push_back(std::move(node));
    if (code != 0) return out;  // the first page's result code: as without pages
    uint64_t next = res->next();
    if (next == 0) return out;
    if (!asked.insert(next).second || res->nodes_size() == 0) return tovel::Fail(kReaddirCursorStuck);
    req.set_cursor(next);
  }
}

Result<StatReply> Carrier::GetStat(const std::string& path, uint64_t inode) {
  proto::GetStat req;
  req.set_path(path);
  req.set_inode(inode);
  return statOf<proto::GetStatRes>(req);
}

Result<int32_t> Carrier::Rename(const std::string& oldpath, const std::string& newpath) {
  proto::Rename req;
  req.set_oldpath(oldpath);
  req.set_newpath(newpath);
  return codeOf<proto::RenameRes>(req);
}

Result<void> Carrier::Truncate(uint64_t inode, uint64_t offset, const std::vector<FileBlock>& blocks, uint64_t numBlks,
                                 uint64_t size) {
  proto::Truncate req;
  req.set_inode(inode);
  req.set_offset(offset);
  CopyBlocksIn(blocks, req.mutable_blocks());
  req.set_numblks(numBlks);
  req.set_size(size);
  auto res = roundtrip<proto::TruncateRes>(req);
  if (!res) return std::unexpected(res.error());
  return {};
}

Result<std::vector<FileBlock>> Carrier::Read(uint64_t inode, uint64_t blkofst, uint64_t count) {
  proto::Read req;
  req.set_inode(inode);
  req.set_offset(blkofst);
  req.set_count(count);
  auto res = roundtrip<proto::ReadRes>(req);
  if (!res) return std::unexpected(res.error());
  if (auto r = checkBlockIndexes(res->blocks(), blkofst, count); !r) return std::unexpected(r.error());
  std::vector<FileBlock> out;
  out.reserve(res->blocks_size());
  for (auto& b : *res->mutable_blocks()) out.push_back(FileBlock{b.offset(), std::move(*b.mutable_data())});
  return out;
}

// The server's answer to a cached read, its result code and block indexes
// checked; the block cache layer resolves digests against its store.
Result<proto::CachedReadRes> Carrier::CachedReadByDigests(const proto::CachedRead& req) {
  auto res = roundtrip<proto::CachedReadRes>(req);
  if (!res) return std::unexpected(res.error());
  if (auto r = checkBlockIndexes(res->offsets(), req.offset(), req.count()); !r) return std::unexpected(r.error());
  return res;
}

Result<std::vector<FileBlock>> Carrier::CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) {
  proto::CachedRead req;
  req.set_inode(inode);
  req.set_offset(blkofst);
  req.set_count(count);
  auto res = CachedReadByDigests(req);
  if (!res) return std::unexpected(res.error());
  std::vector<FileBlock> out;
  out.reserve(res->offsets_size());
  for (auto& elem : *res->mutable_offsets()) {
    if (elem.data().empty()) return tovel::Fail(kNotInCache);
    out.push_back(FileBlock{elem.offset(), std::move(*elem.mutable_data())});
  }
  return out;
}

Result<uint64_t> Carrier::Write(uint64_t inode, const std::vector<FileBlock>& blocks) {
  proto::Write req;  // the blocks go into the frame as they are
  req.set_inode(inode);
  WriteOrder::Turn turn = writes_->Enter(inode);
  if (turn.Refused()) return std::unexpected(*turn.Refused());
  req.set_after_previous(turn.AfterPrevious());
  const std::string ticket = takeTicket(req);
  auto sent = c_.SendWithBlocks(req, proto::Write::kBlocksFieldNumber, blocks, ticket);
  turn.Sent();
  auto answer = [&]() -> Result<proto::WriteRes> {
    if (!sent) return std::unexpected(sent.error());
    proto::WriteRes res;
    auto r = c_.Await(std::move(*sent), res);
    return splitAtThreshold(std::move(r), std::move(res));
  }();
  if (!answer) {
    turn.Answered(answer.error());
    return std::unexpected(answer.error());
  }
  return blocks.size();
}

Result<void> Carrier::Flush(uint64_t inode) {
  proto::Flush req;
  req.set_inode(inode);
  auto res = roundtrip<proto::FlushRes>(req);
  if (!res) return std::unexpected(res.error());
  return {};
}

Result<int32_t> Carrier::Release(uint64_t inode, bool dir) {
  proto::Release req;
  req.set_inode(inode);
  req.set_dir(dir);
  return codeOf<proto::ReleaseRes>(req);
}

// A failure to send is the connection's end, which the loop logs; a refusal
// in the answer changes nothing, since the server keeps no state for an open
// node. So nothing is reported.
void Carrier::ReleaseUnwaited(uint64_t inode, bool dir) {
  proto::Release req;
  req.set_inode(inode);
  req.set_dir(dir);
  (void)c_.Post(req);
}

// The program is ending: a write that would wait behind another one (a push
// to a server that stopped reading) is not worth the wait, since the server
// forgets an unused session after a day anyway.
void Carrier::EndSessionUnwaited(std::string_view session) {
  if (!exactlyOnce_ || session.empty()) return;
  proto::EndSession req;
  (void)c_.Post(req, TicketFields(Ticket{session, 0, 0}), /*waitToSend=*/false);
}

Result<int32_t> Carrier::Setxattr(const std::string& path, const std::string& name, const std::string& value,
                                    int32_t flags) {
  proto::Setxattr req;
  req.set_path(path);
  req.set_name(name);
  req.set_value(value);
  req.set_flags(flags);
  return codeOf<proto::SetxattrRes>(req);
}

Result<XattrReply> Carrier::Getxattr(const std::string& path, const std::string& name) {
  proto::Getxattr req;
  req.set_path(path);
  req.set_name(name);
  auto res = roundtrip<proto::GetxattrRes>(req);
  if (!res) return std::unexpected(res.error());
  return XattrReply{HeaderCode(*res), std::move(*res->mutable_value())};
}

Result<int32_t> Carrier::Removexattr(const std::string& path, const std::string& name) {
  proto::Removexattr req;
  req.set_path(path);
  req.set_name(name);
  return codeOf<proto::RemovexattrRes>(req);
}

Result<ListxattrReply> Carrier::Listxattr(const std::string& path) {
  proto::Listxattr req;
  req.set_path(path);
  auto res = roundtrip<proto::ListxattrRes>(req);
  if (!res) return std::unexpected(res.error());
  ListxattrReply out;
  out.code = HeaderCode(*res);
  for (auto& n : *res->mutable_names()) out.names.push_back(std::move(n));
  return out;
}

Result<StatReply> Carrier::Chmod(const std::string& path, uint32_t mode) {
  proto::Chmod req;
  req.set_path(path);
  req.set_mode(mode);
  return statOf<proto::ChmodRes>(req);
}

Result<StatReply> Carrier::Utimens(const std::string& path, Instant atime, Instant mtime) {
  proto::Utimens req;
  req.set_path(path);
  tovel::SetTimestamp(req.mutable_atime(), atime);
  tovel::SetTimestamp(req.mutable_mtime(), mtime);
  return statOf<proto::UtimensRes>(req);
}

Result<StatReply> Carrier::Chflags(const std::string& path, uint32_t flags) {
  proto::Chflags req;
  req.set_path(path);
  req.set_flags(flags);
  return statOf<proto::ChflagsRes>(req);
}

Result<StatReply> Carrier::Setcrtime(const std::string& path, Instant time) {
  proto::Setcrtime req;
  req.set_path(path);
  tovel::SetTimestamp(req.mutable_time(), time);
  return statOf<proto::SetcrtimeRes>(req);
}

Result<StatReply> Carrier::Setchgtime(const std::string& path, Instant time) {
  proto::Setchgtime req;
  req.set_path(path);
  tovel::SetTimestamp(req.mutable_time(), time);
  return statOf<proto::SetchgtimeRes>(req);
}

}  // namespace tovelcli
