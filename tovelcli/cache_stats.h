// Figures of the block cache store for a status report. One CacheStats is
// made per run and given to the volume's store (opened once, by the block
// cache layer), so the figures run from the program's start.
// Safe to read and update from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovelcli {

class CacheStats {
 public:
  // The store's size in bytes (the pages its tables and index use), as last
  // measured: when it was opened and after every batch of writes.
  uint64_t StoreBytes() const { return storeBytes_.load(std::memory_order_relaxed); }
  // Bytes of blocks that cached reads took from the store because the server
  // sent only their digests: what the wire did not carry, since the start.
  uint64_t SavedBytes() const { return savedBytes_.load(std::memory_order_relaxed); }
  // Bytes of blocks that were not stored because the store's write queue was
  // full (the reader is never held up for the store).
  uint64_t DroppedBytes() const { return droppedBytes_.load(std::memory_order_relaxed); }

  void SetStoreBytes(uint64_t n) { storeBytes_.store(n, std::memory_order_relaxed); }
  void AddSaved(uint64_t n) { savedBytes_.fetch_add(n, std::memory_order_relaxed); }
  void AddDropped(uint64_t n) { droppedBytes_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> storeBytes_{0};
  std::atomic<uint64_t> savedBytes_{0};
  std::atomic<uint64_t> droppedBytes_{0};
};

}  // namespace tovelcli
