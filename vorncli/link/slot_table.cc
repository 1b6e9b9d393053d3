/*
 * Hands each caller the lowest free slot with that slot's next number, and wakes one waiter when a
 * holder's destructor gives its slot back.
 */
#include "vorncli/link/slot_table.h"

#include <algorithm>
#include <cstdint>

#include "tovellib/crypt/crypt.h"
#include "tovellib/log.h"

namespace vorncli::link {

std::string SlotTable::NewSession() {
  std::string id(kSessionBytes, '\0');
  if (auto r = tovel::crypt::RandomBytes({reinterpret_cast<uint8_t*>(id.data()), id.size()}); !r)
    VFATAL("cannot make a session id: {}", r.error().msg);
  return id;
}

// busy_ takes its size from lastSeq_, so lastSeq_ must stay declared first; asking for 100 slots
// gives 64.
SlotTable::SlotTable(std::string session, uint32_t slots)
    : session_(std::move(session)), lastSeq_(std::min(slots, kSlots), 0), busy_(lastSeq_.size(), false) {}

SlotTable::Held::~Held() {
  // A moved-from Held has a null table_, so a slot is released only once.
  if (table_) table_->release(slot_);
}

std::optional<SlotTable::Held> SlotTable::Acquire(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  std::vector<bool>::iterator free;
  auto found = [&] { return (free = std::ranges::find(busy_, false)) != busy_.end(); };
  // The predicate runs before any wait, so a free slot is taken even past the deadline.
  if (!freed_.wait_until(lock, deadline, found)) return std::nullopt;
  *free = true;
  auto slot = static_cast<uint32_t>(free - busy_.begin());
  return Held(this, slot, ++lastSeq_[slot]);
}

void SlotTable::release(uint32_t slot) {
  {
    std::lock_guard lock(mu_);
    busy_[slot] = false;
  }
  freed_.notify_one();
}

}  // namespace vorncli::link
