// A Write of a file that starts while another is unanswered: marked for a
// server that orders them, else held until the earlier one is answered and
// failed unsent when that one failed.
#include "tovelcli/write_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

namespace tovelcli {
namespace {

using namespace std::chrono_literals;

TEST(WriteOrder, AServerThatOrdersGetsTheMark) {
  WriteOrder order(true);
  {
    auto first = order.Enter(1);
    EXPECT_FALSE(first.AfterPrevious());
    first.Sent();
    auto second = order.Enter(1);
    EXPECT_TRUE(second.AfterPrevious());
    second.Sent();
    auto other = order.Enter(2);
    EXPECT_FALSE(other.AfterPrevious()) << "another file";
    other.Sent();
    first.Answered(tovel::Error{"quota", -10015});
  }
  EXPECT_FALSE(order.Enter(1).AfterPrevious()) << "nothing unanswered: a new chain";
}

TEST(WriteOrder, OtherwiseTheLaterWaitsAndFollowsTheEarlierOnesOutcome) {
  for (bool firstFails : {false, true}) {
    SCOPED_TRACE(firstFails);
    WriteOrder order(false);
    std::optional<WriteOrder::Turn> first(order.Enter(1));
    first->Sent();
    auto later = std::async(std::launch::async, [&] {
      auto t = order.Enter(1);
      return std::make_pair(t.AfterPrevious(), t.Refused());
    });
    EXPECT_EQ(later.wait_for(50ms), std::future_status::timeout) << "waits for the earlier answer";
    if (firstFails) first->Answered(tovel::Error{"quota", -10015});
    first.reset();
    auto [marked, refused] = later.get();
    EXPECT_FALSE(marked);
    EXPECT_EQ(refused.has_value(), firstFails);
    if (refused) EXPECT_EQ(refused->code, -10015);
    EXPECT_FALSE(order.Enter(1).Refused()) << "the chain is over";
  }
}

}  // namespace
}  // namespace tovelcli
