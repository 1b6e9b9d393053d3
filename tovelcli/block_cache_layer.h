// BlockCacheLayer: the block cache store (Cache) and the cached read, as one
// layer of the sealed stack (WireOps over WireOps). A cached read lists the
// digests of the blocks the store holds of the range, sends that request
// down (CachedReadByDigests), takes each block of the answer from its bytes
// or, sent as a digest only, from the store, keeps the store current and
// returns the blocks as stored on the server; the sealing layer above opens
// them. Every other call passes through unchanged (WireForward).
//
// Below it: the link (vorncli/link), which carries the request to the
// connection there is. Above it: the sealing layer (seal::SealedRemote).
// Lives as long as the volume: the store is opened once, not per connection.
// Safe to call from any number of threads (the store has its own locks).
#pragma once

#include <memory>
#include <string>

#include "tovelcli/cache.h"
#include "tovelcli/wire_forward.h"

namespace tovelcli {

class BlockCacheLayer final : public WireForward {
 public:
  // Opens the block cache store at cachePath with its size limit: the
  // environment's VORNCLI_CACHE_LIMIT (bytes) when set and valid, else
  // DefaultCacheLimit. A store that cannot be opened even after rebuilding
  // it: logs and exits 1. stats receives the store's figures (a fresh one is
  // made when it is null). Borrows inner, which must outlive the layer.
  static std::unique_ptr<BlockCacheLayer> Open(WireOps& inner, const std::string& cachePath,
                                               std::shared_ptr<CacheStats> stats = nullptr);
  BlockCacheLayer(WireOps& inner, std::unique_ptr<Cache> store);

  // Blocks as stored on the server. A contradiction between the answer and
  // the store (a digest for a block the store does not hold, or another
  // digest than the stored copy's) drops the file's entries and reads again
  // listing nothing; a contradiction then fails the read (the file system
  // answers EIO).
  Result<std::vector<FileBlock>> CachedRead(uint64_t inode, uint64_t blkofst, uint64_t count) override;

  // Returns once every write that cached reads queued for the store is in
  // it, so that a clean end keeps everything that was read.
  void Drain() { store_->Drain(); }
  // The store's figures.
  CacheStats& Stats() { return store_->Stats(); }

 private:
  // One cached read of the range against `cached`. A contradiction with the
  // store comes back as an error of its own (contradicted set), so that the
  // caller may read again.
  Result<std::vector<FileBlock>> cachedReadOnce(uint64_t inode, uint64_t blkofst, uint64_t count,
                                                CachedRange cached, bool& contradicted);

  const std::unique_ptr<Cache> store_;
};

}  // namespace tovelcli
