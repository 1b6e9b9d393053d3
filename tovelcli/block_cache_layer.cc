#include "tovelcli/block_cache_layer.h"

#include <cstdlib>

#include "tovelcli/cache_limit.h"
#include "tovelcli/cached_read.h"
#include "tovellib/log.h"

namespace tovelcli {

std::unique_ptr<BlockCacheLayer> BlockCacheLayer::Open(WireOps& inner, const std::string& cachePath,
                                                       std::shared_ptr<CacheStats> stats) {
  uint64_t limit = 0;
  const char* env = std::getenv(kCacheLimitEnv);
  if (auto set = env ? ParseCacheLimit(env) : std::nullopt) {
    limit = *set;
  } else {
    if (env) VLOG("{}: not a byte count: {}", kCacheLimitEnv, env);
    limit = DefaultCacheLimit(cachePath);
  }
  return std::make_unique<BlockCacheLayer>(inner, Cache::Init(cachePath, limit, std::move(stats)));
}

BlockCacheLayer::BlockCacheLayer(WireOps& inner, std::unique_ptr<Cache> store)
    : WireForward(inner), store_(std::move(store)) {}

Result<std::vector<FileBlock>> BlockCacheLayer::cachedReadOnce(uint64_t inode, uint64_t blkofst, uint64_t count,
                                                               CachedRange cached, bool& contradicted) {
  proto::CachedRead req;
  req.set_inode(inode);
  req.set_offset(blkofst);
  req.set_count(count);
  req.set_fuuid(cached.fuuid);
  *req.mutable_offsets() = std::move(cached.offsets);
  auto sentDigest = offsetsHash(req.offsets());

  auto res = inner_.CachedReadByDigests(req);
  if (!res) return std::unexpected(res.error());

  // Every block's bytes are moved, never copied: the server's out of the
  // response, the store's out of the range read above.
  std::vector<FileBlock> blocks;
  blocks.reserve(res->offsets_size());
  uint64_t saved = 0;
  for (auto& elem : *res->mutable_offsets()) {
    auto data = selectDataOrCached(elem, cached.blocks);
    if (!data) {
      contradicted = true;
      return std::unexpected(data.error());
    }
    if (*data != &elem.data()) saved += (*data)->size();
    blocks.push_back({elem.offset(), std::move(**data)});
  }
  if (saved) store_->Stats().AddSaved(saved);

  bool sameFile = cached.fuuid == res->fuuid();
  bool current = sameFile && sentDigest == offsetsHash(res->offsets());
  // The store keeps its own copy of the sealed bytes; its thread writes it.
  if (!current) store_->QueueCachedFileBlocks(inode, blkofst, count, res->fuuid(), blocks);
  return blocks;
}

Result<std::vector<FileBlock>> BlockCacheLayer::CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) {
  // While the store's thread writes, go without it rather than wait: the
  // server then sends every block, and a write decides afresh whether the
  // file is the one the store holds.
  bool contradicted = false;
  auto r = cachedReadOnce(inode, blkofst, count, store_->ReadCachedFileBlocksUnlessBusy(inode, blkofst, count),
                          contradicted);
  if (r || !contradicted) return r;
  // The server's answer and the store disagree (another device rewrote a
  // block, the store is stale, or the server is wrong): drop the file's
  // entries (an empty file id holds no blocks) and read again listing
  // nothing, so that every block comes with its bytes.
  VLOG("inode {} blocks {}+{}: the cached read contradicts the block store ({}); reading again", inode, blkofst,
       count, r.error().msg);
  store_->QueueCachedFileBlocks(inode, blkofst, count, "", {});
  contradicted = false;
  r = cachedReadOnce(inode, blkofst, count, CachedRange{}, contradicted);
  if (!r && contradicted)
    VLOG("inode {} blocks {}+{}: the server contradicts itself ({}): the read fails", inode, blkofst, count,
         r.error().msg);
  return r;
}

}  // namespace tovelcli
