/*
 * Checks a slot table by taking slots, dropping their holders and reading the tickets. A holder
 * returns its slot when destroyed, so scopes and resets steer each test. The tests run on the real
 * clock: deadlines are seconds long where a slot must come and milliseconds where it must not.
 */
#include "vorncli/link/slot_table.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

namespace vorncli::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::time_point Soon() { return Clock::now() + 2s; }

TEST(SlotTable, EachCallHoldsItsOwnSlotAndAReusedSlotCountsOn) {
  SlotTable t("session-1", 3);
  EXPECT_EQ(t.Session(), "session-1");
  {
    auto a = t.Acquire(Soon()), b = t.Acquire(Soon());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Ticket().slot, 0u);
    EXPECT_EQ(b->Ticket().slot, 1u);
    EXPECT_EQ(a->Ticket().seq, 1u);
    EXPECT_EQ(b->Ticket().seq, 1u);
    EXPECT_EQ(a->Ticket().session, "session-1");
  }
  // Both given back: the lowest free slot again, under a higher number.
  auto again = t.Acquire(Soon());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Ticket().slot, 0u);
  EXPECT_EQ(again->Ticket().seq, 2u);
  auto next = t.Acquire(Soon());
  EXPECT_EQ(next->Ticket().slot, 1u);
  EXPECT_EQ(next->Ticket().seq, 2u);
  // Slot 2 was not used before, so it starts at 1: numbers count per slot, not per table.
  auto fresh = t.Acquire(Soon());
  EXPECT_EQ(fresh->Ticket().slot, 2u);
  EXPECT_EQ(fresh->Ticket().seq, 1u);
}

TEST(SlotTable, AFullTableWaitsForAFreeSlotUntilTheDeadline) {
  SlotTable t("s", 1);
  auto held = std::make_optional(*t.Acquire(Soon()));
  auto start = Clock::now();
  EXPECT_FALSE(t.Acquire(Clock::now() + 100ms));
  EXPECT_GE(Clock::now() - start, 100ms);
  auto waiting = std::async(std::launch::async, [&] { return t.Acquire(Clock::now() + 5s); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  held.reset();
  auto got = waiting.get();
  ASSERT_TRUE(got);
  // The slot's second use: the attempt that timed out above took no number.
  EXPECT_EQ(got->Ticket().seq, 2u);
}

TEST(SlotTable, NeverMoreSlotsThanAServerKeepsAndFreshSessions) {
  SlotTable t("s", 1000);
  // Keeps every holder alive; dropped holders would free their slots and the loop below would not
  // end.
  std::vector<SlotTable::Held> held;
  while (auto h = t.Acquire(Clock::now() + 10ms)) held.push_back(std::move(*h));
  EXPECT_EQ(held.size(), SlotTable::kSlots);
  std::set<std::string> sessions;
  for (int i = 0; i < 4; ++i) sessions.insert(SlotTable::NewSession());
  EXPECT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions.begin()->size(), SlotTable::kSessionBytes);
}

}  // namespace
}  // namespace vorncli::link
