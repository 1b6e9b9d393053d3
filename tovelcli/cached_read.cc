// Helpers of the cached read: the digest of a list, the bytes of one answer
// element, and the check of an answer's block indexes.
#include "tovelcli/cached_read.h"

#include <openssl/evp.h>

#include <fmt/format.h>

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

}  // namespace tovelcli
