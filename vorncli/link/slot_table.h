// SlotTable: the client's side of exactly-once sessions (tovelcli/ticket.h).
// One session id (random, made once per start of the program) and a fixed
// table of slots. A data-changing call holds a free slot for its whole life,
// resends included, under one sequence number; the slot's next call gets a
// higher one. The server keeps each slot's latest answer, so a resend of an
// applied call gets that answer instead of being applied twice, and it bounds
// how many slots a session may use (kSlots).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovelcli/ticket.h"

namespace vorncli::link {

class SlotTable {
 public:
  static constexpr uint32_t kSlots = 64;      // what a server keeps per session
  static constexpr size_t kSessionBytes = 16;

  // A table of `slots` slots (at most kSlots) under the given session id;
  // the default makes a random one.
  explicit SlotTable(std::string session = NewSession(), uint32_t slots = kSlots);
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  // A slot held by one call, given back when it goes.
  class Held {
   public:
    Held(Held&& o) noexcept : table_(std::exchange(o.table_, nullptr)), slot_(o.slot_), seq_(o.seq_) {}
    Held& operator=(Held&&) = delete;
    ~Held();
    tovelcli::Ticket Ticket() const { return {table_->session_, slot_, seq_}; }

   private:
    friend class SlotTable;
    Held(SlotTable* t, uint32_t slot, uint64_t seq) : table_(t), slot_(slot), seq_(seq) {}
    SlotTable* table_;
    uint32_t slot_;
    uint64_t seq_;
  };

  // The lowest free slot with its next sequence number; waits for one until
  // the deadline (none then).
  std::optional<Held> Acquire(std::chrono::steady_clock::time_point deadline);
  const std::string& Session() const { return session_; }

  static std::string NewSession();

 private:
  void release(uint32_t slot);

  const std::string session_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<uint64_t> lastSeq_;  // per slot, the number of its latest call (0: none yet)
  std::vector<bool> busy_;
};

}  // namespace vorncli::link
