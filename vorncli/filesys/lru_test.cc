// The least-recently-used cache: eviction order and the shared counter.
#include "vorncli/filesys/lru.h"

#include <gtest/gtest.h>

namespace vorncli::filesys {
namespace {

TEST(LruCache, EvictsTheLeastRecentlyUsedAndKeepsTheCounterCurrent) {
  std::atomic<size_t> counter{0};
  {
    LruCache<int, int> cache(3, &counter);
    cache.Add(1, 10);
    cache.Add(2, 20);
    cache.AddIfAbsent(3, 30);
    cache.AddIfAbsent(3, 31);  // present: unchanged
    cache.Add(2, 21);          // replaced, not counted again
    EXPECT_EQ(counter, 3u);
    ASSERT_NE(cache.Get(1), nullptr);  // 1 becomes the most recent: 3 is the oldest
    cache.Add(4, 40);                  // past the capacity: 3 goes
    EXPECT_FALSE(cache.Contains(3));
    EXPECT_EQ(*cache.Get(2), 21);
    EXPECT_EQ(counter, 3u);

    cache.Trim(1);  // keeps the most recent only
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_TRUE(cache.Contains(2));
    EXPECT_EQ(counter, 1u);

    LruCache<int, int> other(10, &counter);
    other.Add(7, 70);
    other.Add(8, 80);
    EXPECT_EQ(counter, 3u);
    other.Clear();
    EXPECT_EQ(counter, 1u);
    other.Add(9, 90);
  }
  EXPECT_EQ(counter, 0u);  // caches that go away take their entries off the counter
}

TEST(LruCache, WithoutACounter) {
  LruCache<int, int> cache(2);
  cache.Add(1, 1);
  cache.Add(2, 2);
  cache.Add(3, 3);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_FALSE(cache.Contains(1));
  EXPECT_EQ(cache.Get(1), nullptr);
}

}  // namespace
}  // namespace vorncli::filesys
