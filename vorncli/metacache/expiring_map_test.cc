#include "vorncli/metacache/expiring_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorncli::metacache {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint{} + 1h;

TEST(ExpiringMap, EntriesLiveUntilTheirExpiry) {
  ExpiringMap<std::string, int> m(10);
  m.Put("a", 1, t0 + 5s);
  ASSERT_NE(m.Find(std::string("a"), t0 + 5s - 1ns), nullptr);
  EXPECT_EQ(m.Find(std::string("a"), t0 + 5s), nullptr);
  EXPECT_EQ(m.Size(), 0u);  // dropped when met
}

// Every way out is reported, so that an index kept beside the map stays exact.
TEST(ExpiringMap, BudgetDropsTheOldestAndReportsEveryDeparture) {
  std::vector<std::string> gone;
  ExpiringMap<std::string, std::string> m(
      6, [](const std::string&, const std::string& v) { return v.size(); },
      [&](const std::string& k, const std::string& v) { gone.push_back(k + "=" + v); });
  m.Put("a", "xx", t0 + 1s);
  m.Put("b", "xx", t0 + 2s);
  m.Put("a", "yy", t0 + 3s);     // replaced: the old value leaves
  m.Put("c", "zzz", t0 + 4s);    // over budget: the oldest (b) goes
  EXPECT_FALSE(m.Put("d", "toolong", t0 + 5s));  // heavier than the budget
  m.Sweep(t0 + 3s);                              // a expired
  EXPECT_EQ(gone, (std::vector<std::string>{"a=xx", "b=xx", "a=yy"}));
  EXPECT_NE(m.Find(std::string("c"), t0), nullptr);
  EXPECT_EQ(m.Size(), 1u);
}

TEST(ExpiringMap, ScanVisitsInKeyOrderAndErases) {
  ExpiringMap<std::string, int> m(10);
  for (const char* k : {"/a", "/a/x", "/a/y", "/b"}) m.Put(k, 0, t0 + 1s);
  std::vector<std::string> seen;
  using Step = ExpiringMap<std::string, int>::Step;
  m.Scan(std::string("/a/"), t0, [&](const std::string& k, int&, TimePoint) {
    if (!k.starts_with("/a/")) return Step::Stop;
    seen.push_back(k);
    return Step::Erase;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/x", "/a/y"}));
  EXPECT_EQ(m.Size(), 2u);
}

}  // namespace
}  // namespace vorncli::metacache
