/*
 * Checks the path helpers against tables of paths and expected results, with the root, stray
 * slashes and names sharing a prefix as edge cases. A failed row does not stop the ones after it.
 */
#include "vorncli/metacache/paths.h"

#include <gtest/gtest.h>

namespace vorncli::metacache::paths {
namespace {

TEST(Paths, CanonicalSpellingsOnly) {
  struct Case {
    const char* path;
    bool canonical;
  } cases[] = {
      {"/", true}, {"/a", true}, {"/a/b c", true}, {"", false}, {"a", false},
      {"//", false}, {"//a", false}, {"/a/", false}, {"/a//b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.path), c.canonical) << c.path;
}

TEST(Paths, ParentNameAndJoin) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  } cases[] = {{"/", "", ""}, {"/a", "/", "a"}, {"/a/b", "/a", "b"}, {"/a/b/c", "/a/b", "c"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Parent(c.path), c.parent) << c.path;
    EXPECT_EQ(Name(c.path), c.name) << c.path;
    // The root's parent is empty, so only the other three rows are taken apart and joined again.
    if (*c.parent) {
      EXPECT_EQ(Join(Parent(c.path), Name(c.path)), c.path);
    }
  }
}

// Sharing leading characters is not enough: in /ab and /a b/c the byte after /a is no slash. The
// root holds /a, but /a does not hold the root.
TEST(Paths, WithinIsComponentWise) {
  struct Case {
    const char* path;
    const char* dir;
    bool within;
  } cases[] = {
      {"/a", "/a", true},     {"/a/b", "/a", true}, {"/ab", "/a", false},
      {"/a b/c", "/a", false}, {"/a", "/", true},    {"/", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.path, c.dir), c.within) << c.path << " in " << c.dir;
}

}  // namespace
}  // namespace vorncli::metacache::paths
