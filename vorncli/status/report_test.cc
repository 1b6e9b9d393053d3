/*
 * Checks the report's JSON form in both directions. Paths with awkward bytes, a full sample and a
 * report with extra members must come back equal, while broken variants of the sample must fail
 * with a one-line error. The sample is shared: several tests search its JSON for exact member
 * texts, so changing its values means changing those tests too.
 */
#include "vorncli/status/report.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vorncli/status/json.h"

namespace vorncli::status {
namespace {

std::string Quoted(std::string_view bytes) {
  std::string out;
  json::AppendString(out, bytes);
  return out;
}

// One file has a push in flight and the other a latched error, so the round trip covers both
// states.
StatusReport Sample() {
  StatusReport r;
  r.connection = {"connected", "localhost:9443", "a@example.org", 7, 1765850000, 2};
  r.files.push_back({"/big.bin", 12, 8192, 4096, 1, ""});
  r.files.push_back({"/quota", 13, 4096, 0, 0, "Disk quota exceeded"});
  r.cache = {1 << 20, 12288};
  return r;
}

// Paths are whatever bytes a program named its file with; the JSON must stay
// one valid line and give the same bytes back.
TEST(StatusJson, OddPathsEscapeAndComeBack) {
  struct Case {
    std::string path;
    std::string json;
  };
  const Case cases[] = {
      {"/plain name.txt", R"("/plain name.txt")"},
      {"/say \"hi\"\\now", R"("/say \"hi\"\\now")"},
      {"/line\nbreak\tand\rmore", R"("/line\nbreak\tand\u000dmore")"},
      {std::string("/esc\x1b[31m\x7f", 10), R"("/esc\u001b[31m\u007f")"},
      {"/日本語/ü€😀", R"("/日本語/ü€😀")"},                        // valid UTF-8 is kept as it is
      {"/latin1-\xe9t\xe9", R"("/latin1-\udce9t\udce9")"},           // invalid bytes: \udcXX each
      {"/cut-\xe6\x97", R"("/cut-\udce6\udc97")"},                     // a sequence cut short
      {"/overlong-\xc0\xaf", R"("/overlong-\udcc0\udcaf")"},           // an overlong '/'
      {"/surrogate-\xed\xa0\x80", R"("/surrogate-\udced\udca0\udc80")"},  // UTF-8 of a surrogate
      {"/beyond-\xf4\x90\x80\x80", R"("/beyond-\udcf4\udc90\udc80\udc80")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quoted(c.path), c.json) << c.json;
    StatusReport r;
    r.files.push_back({c.path, 1, 0, 0, 0, ""});
    const std::string text = ToJson(r);
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.json;
    auto back = FromJson(text);
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(back->files.at(0).path, c.path) << c.json;
  }
}

TEST(StatusJson, ReaderDecodesStandardEscapes) {
  auto v = json::Parse(R"( {"s": "a\/b\b\f\u00e9\ud83d\ude00\ud800x", "n": -5, "t": true, "f": false, "z": null, "a": [1, 2]} )");
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(v->Find("s")->text, "a/b\b\fé😀\xef\xbf\xbdx");  // a lone high surrogate reads as U+FFFD
  EXPECT_EQ(v->Find("n")->Signed(), -5);
  EXPECT_EQ(v->Find("n")->Unsigned(), std::nullopt);
  EXPECT_TRUE(v->Find("t")->boolean);
  EXPECT_FALSE(v->Find("f")->boolean);
  EXPECT_EQ(v->Find("z")->kind, json::Value::Kind::Null);
  EXPECT_EQ(v->Find("a")->items.size(), 2u);
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(StatusJson, ReportRoundTripsAndSaysPending) {
  const StatusReport r = Sample();
  const std::string text = ToJson(r);
  EXPECT_NE(text.find(R"("pending":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("pendingBytes":8192)"), std::string::npos) << text;
  auto back = FromJson(text);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(*back, r);

  StatusReport idle = r;
  // Only the figures are cleared; the second file keeps its error text, which is how the next
  // check shows that an error alone is not pending.
  for (auto& f : idle.files) f.pendingBytes = f.inFlightBytes = f.pushesInFlight = 0;
  EXPECT_FALSE(Pending(idle));
  EXPECT_NE(ToJson(idle).find(R"("pending":false)"), std::string::npos);
  EXPECT_FALSE(Pending(StatusReport{}));
  // Each figure alone keeps a file pending; a latched error alone does not.
  const std::function<void(FileFigures&)> alone[] = {
      [](FileFigures& f) { f.pendingBytes = 1; },
      [](FileFigures& f) { f.inFlightBytes = 1; },
      [](FileFigures& f) { f.pushesInFlight = 1; },
  };
  for (size_t i = 0; i < std::size(alone); ++i) {
    // Each round starts from a fresh copy of idle, so exactly one figure is nonzero.
    StatusReport one = idle;
    alone[i](one.files.at(0));
    EXPECT_TRUE(Pending(one)) << i;
  }
}

TEST(StatusJson, MembersAddedLaterAreIgnored) {
  std::string text = ToJson(Sample());
  // Position 1 is just behind the opening brace. The unknown member holds nested values because
  // the reader must still parse them to find where the member ends.
  text.insert(1, R"("version":{"x":[1,{"y":null}]},)");
  auto back = FromJson(text);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(*back, Sample());
}

TEST(StatusJson, MalformedAnswersAreErrors) {
  const std::string good = ToJson(Sample());
  // Swaps the first occurrence of from in the good text. If from no longer occurs there, replace
  // throws std::out_of_range, so a stale search text cannot pass unnoticed.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The large numbers lie just past their limits: 18446744073709551616 is 2^64 for a 64-bit figure
  // and 4294967296 is 2^32 for a 32-bit one. The brackets nest 18 arrays, and the innermost would
  // have depth 17, one above kMaxDepth. "[]" is valid JSON but not an object.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      good.substr(0, good.size() - 1),   // cut short
      good + "x",                          // trailing text
      replaced(R"("files":[)", R"("filez":[)"),
      replaced(R"("state":"connected")", R"("state":3)"),
      replaced(R"("pendingBytes":8192)", R"("pendingBytes":-1)"),
      replaced(R"("pendingBytes":8192)", R"("pendingBytes":1.5)"),
      replaced(R"("pendingBytes":8192)", R"("pendingBytes":18446744073709551616)"),
      replaced(R"("pushesInFlight":1)", R"("pushesInFlight":4294967296)"),
      replaced(R"("path":"/big.bin")", "\"path\":\"/a\nb\""),  // a raw control character
      replaced(R"("path":"/big.bin")", R"("path":"\q")"),
      replaced(R"("path":"/big.bin")", R"("path":"\u12")"),
      std::string(json::kMaxDepth + 2, '[') + std::string(json::kMaxDepth + 2, ']'),
  };
  for (const std::string& text : cases) {
    auto r = FromJson(text);
    ASSERT_FALSE(r) << text;
    // One case holds a raw line break, so an error that quoted its input would fail here.
    EXPECT_EQ(r.error().msg.find('\n'), std::string::npos) << "one line";
  }
}

}  // namespace
}  // namespace vorncli::status
