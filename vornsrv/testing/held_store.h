// A Store made of another one's parts that can hold Write calls at a gate
// until the test lets them go, recording the order in which they arrived
// and took effect. Lets tests see what the server runs at the same time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vornsrv/composed_store.h"
#include "vornsrv/store.h"

namespace vornsrv::testing {

// Shared by every HeldStore of a server.
class WriteGate {
 public:
  void Hold();
  void Release();
  // Waits until n Write calls have reached the gate; false after the time-out.
  bool WaitEntered(size_t n, std::chrono::milliseconds timeout);
  size_t Entered();
  // The first block's data of each Write, in the order they reached the
  // gate and in the order they were stored.
  std::vector<std::string> EnteredOrder();
  std::vector<std::string> StoredOrder();

 private:
  friend class GatedBlocks;
  void Enter(const std::string& tag);
  void Stored(const std::string& tag);

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> entered_, stored_;
};

// The block part of another store with the gate in front of its Write.
class GatedBlocks final : public BlockStore {
 public:
  GatedBlocks(BlockStore& inner, std::shared_ptr<WriteGate> gate) : inner_(inner), gate_(std::move(gate)) {}

  Out<uint64_t> Write(uint64_t a, uint64_t i, std::span<const BlockIn> blocks, Time t) override;
  Out<void> ReadBlocks(uint64_t a, uint64_t i, uint64_t f, uint64_t c, std::string& u,
                       const BlockVisitor& v) override {
    return inner_.ReadBlocks(a, i, f, c, u, v);
  }
  Out<void> Truncate(uint64_t a, uint64_t i, uint64_t o, std::span<const BlockIn> b, uint64_t n, uint64_t s,
                     Time t) override {
    return inner_.Truncate(a, i, o, b, n, s, t);
  }
  Out<void> Sync(uint64_t a, uint64_t i) override { return inner_.Sync(a, i); }

 private:
  BlockStore& inner_;
  std::shared_ptr<WriteGate> gate_;
};

struct HeldParts {
  HeldParts(std::unique_ptr<Store> store, std::shared_ptr<WriteGate> gate)
      : inner(std::move(store)), blocks(*inner, std::move(gate)) {}
  std::unique_ptr<Store> inner;
  GatedBlocks blocks;
};

// Another store whose Write calls pass the gate.
class HeldStore final : private HeldParts, public ComposedStore {
 public:
  HeldStore(std::unique_ptr<Store> store, std::shared_ptr<WriteGate> gate)
      : HeldParts(std::move(store), std::move(gate)), ComposedStore({*inner, *inner, blocks, *inner}) {}

  Out<Space> DiskSpace() override { return inner->DiskSpace(); }
};

}  // namespace vornsrv::testing
