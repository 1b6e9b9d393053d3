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

const std::string& selectDataOrCached(const proto::CachedFileBlock& elem,
                                      const std::map<uint64_t, CachedBlock>& cachedMap) {
  if (!elem.data().empty()) return elem.data();  // the server sent it; its hash is not checked
  auto it = cachedMap.find(elem.offset());
  if (it == cachedMap.end()) VFATAL("not found in cache");
  if (it->second.hash != elem.hash()) VFATAL("hash different");
  return it->second.data;
}

Result<std::vector<FileBlock>> FtpClient::Carrier::CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) {
  CachedRange cached = c_.cache_->ReadCachedFileBlocks(inode, blkofst, count);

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

  std::vector<FileBlock> blocks;
  blocks.reserve(res.offsets_size());
  for (auto& elem : *res.mutable_offsets()) {
    const std::string& data = selectDataOrCached(elem, cached.blocks);
    if (&data == &elem.data())
      blocks.push_back({elem.offset(), std::move(*elem.mutable_data())});
    else
      blocks.push_back({elem.offset(), data});
  }

  bool sameFile = cached.fuuid == res.fuuid();
  bool current = sameFile && sentDigest == offsetsHash(res.offsets());
  if (!current) c_.cache_->WriteCachedFileBlocks(inode, blkofst, count, res.fuuid(), blocks, sameFile);
  return blocks;
}

}  // namespace tovelcli
