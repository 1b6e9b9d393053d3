// Block requests: Write, Read, CachedRead, Truncate, Flush, Release.
#include <google/protobuf/io/coded_stream.h>

#include <unordered_map>

#include "tovellib/utils.h"
#include "vornsrv/handlers.h"

namespace vornsrv {
namespace {

using google::protobuf::io::CodedOutputStream;

// Bytes a repeated message element adds to its parent: key, length, body.
size_t ElementSize(size_t body) { return 1 + CodedOutputStream::VarintSize64(body) + body; }

// Checks the blocks of a Write or Truncate before anything is stored (no
// empty block, none too long, no absurd index); the
// store checks their length once more against the account's own format.
Code CheckBlocks(const google::protobuf::RepeatedPtrField<proto::FileBlock>& in, std::vector<BlockIn>& out) {
  out.reserve(in.size());
  for (const auto& b : in) {
    if (b.data().size() > kLongestStoredBlock) return refusal::kBlockTooLong;
    // A sealed block is never empty; an empty one would read back as a
    // digest without bytes, which a client cannot tell from a stale store.
    if (b.data().empty()) return refusal::kBadRequest;
    if (b.offset() >= kMaxBlockIndex) return refusal::kOutOfRange;
    out.push_back({b.offset(), b.data()});
  }
  return kOk;
}

}  // namespace

Code HandleWrite(HandlerContext& c, const proto::Write& req, proto::WriteRes& res) {
  if (!tovel::ValidateInode(req.inode())) return refusal::kNoInode;
  if (c.pushes && req.after_previous())
    if (Code earlier = c.pushes->RefusalFor(req.inode()); earlier != kOk) return earlier;
  std::vector<BlockIn> blocks;
  Code code = CheckBlocks(req.blocks(), blocks);
  if (code == kOk) {
    auto n = c.store.Write(c.account, req.inode(), blocks, c.now);
    if (n) res.set_count(*n);
    code = ResultCode(n);
  }
  if (c.pushes) c.pushes->Record(req.inode(), code);
  return code;
}

Code ReplayWrite(HandlerContext&, const Reply& r, proto::WriteRes& res) {
  if (r.code == kOk) res.set_count(r.value);
  return r.code;
}

Code HandleRead(HandlerContext& c, const proto::Read& req, proto::ReadRes& res) {
  if (!tovel::ValidateInode(req.inode())) return kENOENT;
  size_t total = 0;
  bool tooLarge = false;
  std::string fuuid;
  auto r = c.store.ReadBlocks(c.account, req.inode(), req.offset(), req.count(), fuuid,
                              [&](uint64_t index, std::string_view data, const Digest&) {
                                auto* b = res.add_blocks();
                                b->set_offset(index);
                                b->set_data(data.data(), data.size());
                                total += ElementSize(b->ByteSizeLong());
                                if (total > kMaxResponsePacket) tooLarge = true;
                                return !tooLarge;
                              });
  if (!r) return r.error();
  return tooLarge ? refusal::kTooLarge : kOk;
}

Code HandleCachedRead(HandlerContext& c, const proto::CachedRead& req, proto::CachedReadRes& res) {
  if (!tovel::ValidateInode(req.inode())) return kENOENT;
  std::unordered_map<uint64_t, std::string_view> held;  // blocks the client holds, by index
  bool heldKnown = false;
  size_t total = 0;
  bool tooLarge = false;
  std::string fuuid;  // set by the store before the first block
  auto r = c.store.ReadBlocks(
      c.account, req.inode(), req.offset(), req.count(), fuuid,
      [&](uint64_t index, std::string_view data, const Digest& hash) {
        if (!heldKnown) {  // the client's copies count only for the same file
          heldKnown = true;
          if (req.fuuid() == fuuid)
            for (const auto& h : req.offsets()) held[h.offset()] = h.hash();
        }
        std::string_view digest(reinterpret_cast<const char*>(hash.data()), hash.size());
        auto* b = res.add_offsets();
        b->set_offset(index);
        b->set_hash(digest.data(), digest.size());
        auto it = held.find(index);
        if (it == held.end() || it->second != digest) b->set_data(data.data(), data.size());
        total += ElementSize(b->ByteSizeLong());
        if (total > kMaxResponsePacket) tooLarge = true;
        return !tooLarge;
      });
  if (!r) return r.error();
  if (tooLarge) return refusal::kTooLarge;
  res.set_fuuid(fuuid);
  return kOk;
}

Code HandleTruncate(HandlerContext& c, const proto::Truncate& req, proto::TruncateRes&) {
  if (!tovel::ValidateInode(req.inode())) return refusal::kNoInode;
  if (req.offset() >= kMaxBlockIndex || req.numblks() > kMaxBlockIndex || req.size() > kMaxBlockIndex * kBlockSize)
    return refusal::kOutOfRange;
  std::vector<BlockIn> blocks;
  if (Code e = CheckBlocks(req.blocks(), blocks); e != kOk) return e;
  return ResultCode(c.store.Truncate(c.account, req.inode(), req.offset(), blocks, req.numblks(), req.size(), c.now));
}

Code HandleFlush(HandlerContext& c, const proto::Flush& req, proto::FlushRes&) {
  if (!tovel::ValidateInode(req.inode())) return refusal::kNoInode;
  return ResultCode(c.store.Sync(c.account, req.inode()));
}

Code HandleRelease(HandlerContext& c, const proto::Release& req, proto::ReleaseRes&) {
  if (!tovel::ValidateInode(req.inode())) return kENOENT;
  return ResultCode(c.store.StatInode(c.account, req.inode()));
}

}  // namespace vornsrv
