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

std::string& selectDataOrCached(proto::CachedFileBlock& elem, std::map<uint64_t, CachedBlock>& cachedMap) {
  if (!elem.data().empty()) return *elem.mutable_data();  // the server sent it; its hash is not checked
  auto it = cachedMap.find(elem.offset());
  if (it == cachedMap.end()) VFATAL("not found in cache");
  if (it->second.hash != elem.hash()) VFATAL("hash different");
  return it->second.data;
}

Result<std::vector<FileBlock>> FtpClient::Carrier::CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) {
  Cache& store = *c_.cache_;
  // While the store's thread writes, go without it rather than wait: the
  // server then sends every block, and a write decides afresh whether the
  // file is the one the store holds.
  CachedRange cached = store.ReadCachedFileBlocksUnlessBusy(inode, blkofst, count);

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

  // Every block's bytes are moved, never copied: the server's out of the
  // response, the store's out of the range read above. A stored block that
  // a (malformed) response names twice is copied from its first use.
  std::vector<FileBlock> blocks;
  blocks.reserve(res.offsets_size());
  std::map<uint64_t, size_t> fromStore;  // block index -> its place in blocks
  uint64_t saved = 0;
  for (auto& elem : *res.mutable_offsets()) {
    if (elem.data().empty()) {
      if (auto again = fromStore.find(elem.offset()); again != fromStore.end()) {
        blocks.push_back({elem.offset(), blocks[again->second].data});
        continue;
      }
    }
    std::string& data = selectDataOrCached(elem, cached.blocks);
    if (&data != &elem.data()) {
      fromStore.emplace(elem.offset(), blocks.size());
      saved += data.size();
    }
    blocks.push_back({elem.offset(), std::move(data)});
  }
  if (saved) store.Stats().AddSaved(saved);

  bool sameFile = cached.fuuid == res.fuuid();
  bool current = sameFile && sentDigest == offsetsHash(res.offsets());
  // The store keeps its own copy of the sealed bytes; its thread writes it.
  if (!current) store.QueueCachedFileBlocks(inode, blkofst, count, res.fuuid(), blocks);
  return blocks;
}

}  // namespace tovelcli
