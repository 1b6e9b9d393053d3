#include "vornsrv/path.h"

#include <gtest/gtest.h>

namespace vornsrv {
namespace {

TEST(SplitPath, Components) {
  using V = std::vector<std::string_view>;
  std::string longest(362, 'a');
  struct Case {
    std::string path;
    Out<V> want;
  } cases[] = {
      {"/", V{}},
      {"/a", V{"a"}},
      {"/a/b", V{"a", "b"}},
      {"/a/", V{"a"}},
      {"//a//b", V{"a", "b"}},
      {"/../x", V{"..", "x"}},  // opaque: no special meaning
      {"/" + longest, V{longest}},
      {"/" + longest + "b", Err(kENAMETOOLONG)},
      {"", Err(refusal::kBadRequest)},
      {"a/b", Err(refusal::kBadRequest)},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vornsrv
