// The cached read: tells the server which blocks of a range the store holds
// (by digest), fills in the blocks it sent only as digests, keeps the store
// current and returns the blocks as stored; the sealing layer opens them.
#include "tovelcli/cached_read.h"

#include <openssl/evp.h>

#include "tovelcli/carrier.h"
#include "tovellib/log.h"

namespace tovelcli {

template <class Record>
std::array<uint8_t, 32> offsetsHash(const google::protobuf::RepeatedPtrField<Record>& list) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const Record& r : list) EVP_DigestUpdate(ctx, r.hash().data(), r.hash().size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

template std::array<uint8_t, 32> offsetsHash(const google::protobuf::RepeatedPtrField<proto::CachedFileBlockHash>&);
template std::array<uint8_t, 32> offsetsHash(const google::protobuf::RepeatedPtrField<proto::CachedFileBlock>&);

Result<std::string*> selectDataOrCached(proto::CachedFileBlock& elem, std::map<uint64_t, CachedBlock>& cachedMap) {
  if (!elem.data().empty()) return elem.mutable_data();  // the server sent it; its hash is not checked
  auto it = cachedMap.find(elem.offset());
  if (it == cachedMap.end()) return tovel::Fail(kNotInCache);
  if (it->second.hash != elem.hash()) return tovel::Fail(kHashDifferent);
  return &it->second.data;
}

template <class Record>
Result<void> checkBlockIndexes(const google::protobuf::RepeatedPtrField<Record>& blocks, uint64_t blkofst,
                               uint64_t count) {
  const uint64_t end = count > UINT64_MAX - blkofst ? UINT64_MAX : blkofst + count;
  uint64_t next = blkofst;  // the lowest index the next block may have
  for (const Record& b : blocks) {
    if (b.offset() < next || b.offset() >= end) {
      return tovel::Fail(fmt::format("block {} out of place in an answer for blocks {} to {}", b.offset(), blkofst,
                                     end - 1));
    }
    next = b.offset() + 1;
  }
  return {};
}

template Result<void> checkBlockIndexes(const google::protobuf::RepeatedPtrField<proto::CachedFileBlock>&, uint64_t,
                                        uint64_t);
template Result<void> checkBlockIndexes(const google::protobuf::RepeatedPtrField<proto::FileBlock>&, uint64_t,
                                        uint64_t);

// One cached read: lists what `cached` holds of the range and builds the
// blocks from the answer. A contradiction with the store comes back as an
// error of its own (contradicted set), so that the caller may read again.
Result<std::vector<FileBlock>> FtpClient::Carrier::cachedReadOnce(uint64_t inode, uint64_t blkofst, uint64_t count,
                                                                  CachedRange cached, bool& contradicted) {
  Cache& store = *c_.cache_;
  proto::CachedRead req;
  req.set_inode(inode);
  req.set_offset(blkofst);
  req.set_count(count);
  req.set_fuuid(cached.fuuid);
  *req.mutable_offsets() = std::move(cached.offsets);
  auto sentDigest = offsetsHash(req.offsets());

  proto::CachedReadRes res;
  if (auto r = c_.Exec(req, res); !r) return std::unexpected(r.error());
  if (int32_t code = res.has_h() ? res.h().code() : 0; tovel::refusal::IsRefusal(code))
    return std::unexpected(RefusalError(code));
  if (auto r = checkBlockIndexes(res.offsets(), blkofst, count); !r) return std::unexpected(r.error());

  // Every block's bytes are moved, never copied: the server's out of the
  // response, the store's out of the range read above.
  std::vector<FileBlock> blocks;
  blocks.reserve(res.offsets_size());
  uint64_t saved = 0;
  for (auto& elem : *res.mutable_offsets()) {
    auto data = selectDataOrCached(elem, cached.blocks);
    if (!data) {
      contradicted = true;
      return std::unexpected(data.error());
    }
    if (*data != &elem.data()) saved += (*data)->size();
    blocks.push_back({elem.offset(), std::move(**data)});
  }
  if (saved) store.Stats().AddSaved(saved);

  bool sameFile = cached.fuuid == res.fuuid();
  bool current = sameFile && sentDigest == offsetsHash(res.offsets());
  // The store keeps its own copy of the sealed bytes; its thread writes it.
  if (!current) store.QueueCachedFileBlocks(inode, blkofst, count, res.fuuid(), blocks);
  return blocks;
}

Result<std::vector<FileBlock>> FtpClient::Carrier::CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) {
  Cache& store = *c_.cache_;
  // While the store's thread writes, go without it rather than wait: the
  // server then sends every block, and a write decides afresh whether the
  // file is the one the store holds.
  bool contradicted = false;
  auto r = cachedReadOnce(inode, blkofst, count, store.ReadCachedFileBlocksUnlessBusy(inode, blkofst, count),
                          contradicted);
  if (r || !contradicted) return r;
  // The server's answer and the store disagree (another device rewrote a
  // block, the store is stale, or the server is wrong): drop the file's
  // entries (an empty file id holds no blocks) and read again listing
  // nothing, so that every block comes with its bytes.
  VLOG("inode {} blocks {}+{}: the cached read contradicts the block store ({}); reading again", inode, blkofst,
       count, r.error().msg);
  store.QueueCachedFileBlocks(inode, blkofst, count, "", {});
  contradicted = false;
  r = cachedReadOnce(inode, blkofst, count, CachedRange{}, contradicted);
  if (!r && contradicted)
    VLOG("inode {} blocks {}+{}: the server contradicts itself ({}): the read fails", inode, blkofst, count,
         r.error().msg);
  return r;
}

}  // namespace tovelcli
