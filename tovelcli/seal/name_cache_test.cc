/*
 * Checks the name cache by counting how often the format beneath it is reached. The counting
 * format uses plain, readable transformations instead of ciphers, and one shared counter rises
 * with every seal or open, so each expected total follows from the totals before it. The steps of
 * the test build on one another and cannot be reordered.
 */
#include "tovelcli/seal/name_cache.h"

#include <gtest/gtest.h>

namespace tovelcli::seal {
namespace {

// Seals a name as "<name>" and counts the calls; refuses to open "bad".
class Counting final : public ContentFormat {
 public:
  // The counter belongs to the test, as the object itself is handed over to RememberNames and is
  // out of reach afterwards.
  explicit Counting(int& calls) : calls_(calls) {}
  Format Id() const override { return Format::V2; }
  Result<std::string> SealName(std::string_view n) const override { return ++calls_, "<" + std::string(n) + ">"; }
  Result<std::string> OpenName(std::string_view t) const override {
    ++calls_;
    if (t == "bad") return tovel::Fail("refused");
    // Drops the first and last character, undoing SealName: "<a>" becomes "a".
    return std::string(t.substr(1, t.size() - 2));
  }
  Result<void> SealBlock(uint64_t, uint64_t, std::string_view, std::string&) const override { return ++calls_, Result<void>{}; }
  Result<void> OpenBlock(uint64_t, uint64_t, std::string_view, std::string&) const override { return ++calls_, Result<void>{}; }
  bool SealsXattrs() const override { return true; }
  Result<std::string> SealXattrName(std::string_view n) const override { return ++calls_, "x" + std::string(n); }
  Result<std::string> OpenXattrName(std::string_view t) const override { return ++calls_, std::string(t.substr(1)); }
  Result<std::string> SealXattrValue(uint64_t, std::string_view, std::string_view v) const override {
    return ++calls_, std::string(v);
  }
  Result<std::string> OpenXattrValue(uint64_t, std::string_view, std::string_view v) const override {
    return ++calls_, std::string(v);
  }

 private:
  int& calls_;
};

TEST(RememberNames, NamesComputedOnceBoundedAndFailuresNotKept) {
  int calls = 0;
  // Room for two names per cache, so a third is enough to overflow it.
  auto f = RememberNames(std::make_unique<Counting>(calls), 2);
  EXPECT_EQ(f->SealName("a"), "<a>");
  EXPECT_EQ(f->SealName("a"), "<a>");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f->SealXattrName("a"), "xa");  // attribute names apart from file names
  EXPECT_EQ(calls, 2);
  // Sealing "a" did not fill the cache for opening, so the first of these two calls is computed
  // and the count goes from 2 to 3.
  EXPECT_EQ(f->OpenName("<a>"), "a");
  EXPECT_EQ(f->OpenName("<a>"), "a");
  EXPECT_EQ(calls, 3);

  for (int i = 0; i < 2; ++i) EXPECT_FALSE(f->OpenName("bad"));
  EXPECT_EQ(calls, 5);  // a failure is refused anew every time

  EXPECT_EQ(f->SealName("b"), "<b>");
  // The cache held "a" and "b"; it is cleared first and then holds "c" alone.
  EXPECT_EQ(f->SealName("c"), "<c>");  // full: starts over
  calls = 0;
  EXPECT_EQ(f->SealName("a"), "<a>");
  EXPECT_EQ(f->SealName("c"), "<c>");
  // "a" was dropped and is computed again; "c" is still remembered, as there was room for "a"
  // beside it.
  EXPECT_EQ(calls, 1);

  std::string out;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f->SealBlock(1, 2, "x", out));  // blocks go straight through
  // The 1 from above plus both SealBlock calls, though their arguments were the same.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tovelcli::seal
