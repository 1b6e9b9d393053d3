/*
 * Runs traced calls with stderr captured and compares the logged lines, then checks the glob
 * matcher, the duration text and the value formatting directly. A Span writes its line when it is
 * destroyed, so a test starts the capture before the call and takes the text only after the Span's
 * scope has ended. ParseLines separates the varying elapsed time from the rest, which can then be
 * compared exactly. The pattern is shared by the whole process, so the fixture clears it after
 * each of its tests.
 */
#include "tovellib/trace.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tovellib/testing/stderr_capture.h"

namespace tovel::trace {
namespace {

using namespace std::chrono_literals;

// Must equal kTraceScope + "." + "Unlink", since the same operation is traced both by this name
// and through VTRACE.
constexpr char kUnlink[] = "vorncli/filesys.(*FileSys).Unlink";
constexpr char kGetattr[] = "vorncli/filesys.(*FileSys).Getattr";
constexpr char kOpen[] = "vorncli/filesys.(*FileSys).Open";
constexpr char kRead[] = "vorncli/filesys.(*FileSys).Read";

using tovel::testing::StderrCapture;

// A logged trace line, whichever logger prefix is in force, split into the
// elapsed time and the rest.
struct TraceLine {
  std::string elapsed;
  std::string rest;
};

// Walks the text line by line. A line that does not fit the expression, an empty one included,
// fails the test but is skipped, so the lines after it are still parsed.
std::vector<TraceLine> ParseLines(const std::string& text) {
  static const std::regex line(
      R"(^(?:\d{4}/\d\d/\d\d \d\d:\d\d:\d\d |trace\.cc:\d+: )\[([0-9.]+(?:ns|µs|ms|s|m|h)+)\] (.*)$)");
  std::vector<TraceLine> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Without a final newline nl is npos, so the count is huge and substr cuts it to the end of
    // the text.
    std::string one = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::smatch m;
    if (!std::regex_match(one, m, line)) {
      ADD_FAILURE() << "not a trace line: " << one;
      continue;
    }
    out.push_back({m[1], m[2]});
  }
  return out;
}

class TraceTest : public ::testing::Test {
 protected:
  // An empty pattern turns tracing off, so a pattern set by one test cannot make a later one log.
  void TearDown() override { SetPattern(""); }
};

// Stand-ins for file-system operations, written the way the file system uses Trace.
struct FileSys {
  static constexpr std::string_view kTraceScope = "vorncli/filesys.(*FileSys)";

  // Named by VTRACE from the scope and this function's own name.
  int Unlink(const std::string& path) {
    int status = 0;
    // Declared after status on purpose: locals are destroyed in reverse order, so the Span still
    // finds status alive when it reads it through the stored pointer.
    auto tr = VTRACE(kTraceScope, path);
    tr.Results(status);
    return status;
  }
};

int Unlink(const std::string& path) { return FileSys{}.Unlink(path); }

// fh is logged as it was on entry, because arguments are formatted when the trace starts, while
// results are read at the end.
int Getattr(const std::string& path, uint64_t fh, uint64_t inodeFound) {
  int status = 0;
  uint64_t inode = fh;
  auto tr = Trace(kGetattr, path, fh);
  tr.Results(status, inode);
  inode = inodeFound;  // assigned after Results: the value at return is logged
  return status;
}

int Open(const std::string& path, int flags) {
  // Starts at -1 so that a Span reading results too early would log -1 and not the final 0.
  int status = -1;
  uint64_t fh = 0;
  auto tr = Trace(kOpen, path, flags);
  tr.Results(status, fh);
  status = 0;
  fh = 5;
  return status;
}

// Throws with a live Span in both modes. Guarded, Guard stores the exception's text before
// rethrowing. Unguarded, the Span's destructor only sees one more uncaught exception than at its
// start and logs a fixed text. Either way status is not logged.
int ReadFailing(const std::string& path, bool guarded) {
  int status = 0;
  auto tr = Trace(kRead, path);
  tr.Results(status);
  if (guarded) {
    return Guard(tr, [&]() -> int { throw std::runtime_error("index out of range"); });
  }
  throw std::runtime_error("index out of range");
}

TEST_F(TraceTest, OffWritesNothingAndSpanIsInactive) {
  // The null entry stands for an unset TRACE_PATTERN, which SetPatternFromEnv turns into an empty
  // pattern.
  for (const char* pattern : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    if (pattern == nullptr) {
      ::unsetenv("TRACE_PATTERN");
      SetPatternFromEnv();
    } else {
      SetPattern(pattern);
    }
    StderrCapture cap;
    EXPECT_EQ(Unlink("/a"), 0);
    EXPECT_FALSE(Trace(kUnlink, std::string("/a")).active());
    EXPECT_EQ(cap.Take(), "");
  }
}

TEST_F(TraceTest, PatternFromEnvironment) {
  ::setenv("TRACE_PATTERN", "*/filesys.*", 1);
  SetPatternFromEnv();
  EXPECT_EQ(Pattern(), "*/filesys.*");
  ::unsetenv("TRACE_PATTERN");
}

TEST_F(TraceTest, UnlinkLine) {
  // The star after "(" also has to cover the literal "*" in the name: it takes that one character,
  // then "FileSys)." matches as plain text.
  SetPattern("*/filesys.(*FileSys).*");
  StderrCapture cap;
  EXPECT_EQ(Unlink("/a"), 0);
  auto lines = ParseLines(cap.Take());
  // Stops the test here if the count is wrong, as the next line indexes the first element.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rest, R"(vorncli/filesys.(*FileSys).Unlink("/a") = 0)");
}

TEST_F(TraceTest, TwoResultsInParenthesesWithValuesAtReturn) {
  SetPattern("*/filesys.(*FileSys).*");
  StderrCapture cap;
  // The largest uint64_t shows that unsigned values are logged in hex at full width, while the
  // signed status stays decimal.
  Getattr("/a", UINT64_MAX, 7);
  Open("/a", 2);
  auto lines = ParseLines(cap.Take());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rest, R"(vorncli/filesys.(*FileSys).Getattr("/a", 0xffffffffffffffff) = (0, 0x7))");
  EXPECT_EQ(lines[1].rest, R"(vorncli/filesys.(*FileSys).Open("/a", 2) = (0, 0x5))");
}

TEST_F(TraceTest, ByteStringResultIsAnAddress) {
  SetPattern("*/*");
  std::vector<uint8_t> data{1, 2, 3};
  StderrCapture cap;
  {
    int status = 0;
    // The inner block ends the Span before the capture is taken. Results keeps pointers: the one
    // to status is replaced by its value, but a vector is not a basic kind, so its address is
    // logged.
    auto tr = Trace("pkg/filesys.(*FileSys).Getxattr", std::string("/a"));
    tr.Results(status, data);
  }
  auto lines = ParseLines(cap.Take());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rest, fmt::format(R"(pkg/filesys.(*FileSys).Getxattr("/a") = (0, {:#x}))",
                                       reinterpret_cast<uintptr_t>(&data)));
}

TEST_F(TraceTest, PanicIsLoggedAndPassedOn) {
  SetPattern("*/filesys.(*FileSys).Read");
  struct Case {
    bool guarded;
    std::string value;
  };
  for (const Case& c : {Case{true, "index out of range"}, Case{false, "exception in flight"}}) {
    StderrCapture cap;
    try {
      // Reaching the next line means the exception was lost. Tracing must let it through with its
      // type and text intact.
      ReadFailing("/a", c.guarded);
      ADD_FAILURE() << "exception swallowed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "index out of range");
    }
    auto lines = ParseLines(cap.Take());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rest, R"(vorncli/filesys.(*FileSys).Read("/a") = !PANIC:)" + c.value);
  }
}

TEST_F(TraceTest, PatternSelects) {
  struct Case {
    const char* pattern;
    const char* name;
    bool traced;
  };
  const Case cases[] = {
      {"*", kUnlink, false},  // every qualified name holds a "/"
      {"*/filesys.(*FileSys).Read", kRead, true},
      {"*/filesys.(*FileSys).Read", "vorncli/filesys.(*FileSys).Readdir", false},
      {"*/filesys.(*FileSys).*", kOpen, true},
      {"*/filesys.(*FileSys).*", "a/b/filesys.(*FileSys).Open", false},
      {"[", kOpen, false},                 // malformed: nothing, no message
      {"no-such-op", "", true},            // "<UNKNOWN>" whatever the pattern
      {"*", "", true},
  };
  for (const Case& c : cases) {
    SetPattern(c.pattern);
    StderrCapture cap;
    {
      auto tr = Trace(c.name, 1);
    }
    auto out = cap.Take();
    if (!c.traced) {
      EXPECT_EQ(out, "") << c.pattern << " " << c.name;
      continue;
    }
    auto lines = ParseLines(out);
    ASSERT_EQ(lines.size(), 1u) << c.pattern << " " << c.name;
    std::string name = *c.name ? c.name : "<UNKNOWN>";
    // Results was not called, so the result count is 0 and the line ends in empty parentheses;
    // only a count of exactly one drops them.
    EXPECT_EQ(lines[0].rest, name + "(1) = ()");
  }
}

TEST_F(TraceTest, PrefixThroughTraceFunc) {
  SetPattern("*/*");
  StderrCapture cap;
  {
    bool ok = true;
    // traceFunc puts ": " after a non-empty prefix, giving "conn 3: a/b". The pattern is matched
    // against "a/b" alone.
    auto tr = traceFunc("conn 3", "a/b", std::string_view("x"));
    tr.Results(ok);
  }
  auto lines = ParseLines(cap.Take());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rest, R"(conn 3: a/b("x") = true)");
}

TEST(TraceMatch, GlobRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"[a-ζ]*", "α", true},
      {"*[a-ζ]", "A", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"*x", "xxx", true},
      {"", "", true},
      {"", "a", false},
      {"abc", "abcd", false},
      // malformed patterns match nothing, even where a prefix would
      {"[]a]", "]", false},
      {"[-]", "-", false},
      {"[x-]", "x", false},
      {"[-x]", "x", false},
      {"\\", "a", false},
      {"a\\", "a", false},
      {"[a-b-c]", "a", false},
      {"[", "a", false},
      {"[^", "a", false},
      {"[^bc", "a", false},
      {"a[", "a", false},
      {"a[", "ab", false},
      {"a/b[", "a/bc", false},
      {"*x[", "ax", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.name), c.match) << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST(TraceDuration, GoForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // 62500ms is 62.5 s: the fraction gives ".5", 62 % 60 gives 2 and one minute remains, so
  // "1m2.5s". Trailing zeros of the fraction are dropped but leading ones kept, as in
  // "8m0.000000001s". INT64_MIN has no positive int64_t counterpart, so its size is computed
  // unsigned.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1µs"},
      {152300ns, "152.3µs"},
      {2200us, "2.2ms"},
      {1234567ns, "1.234567ms"},
      {3300ms, "3.3s"},
      {5002100us, "5.0021s"},
      {1s, "1s"},
      {62500ms, "1m2.5s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(TraceJoin, ValueForms) {
  int64_t neg = -42;
  uint16_t small = 0x1ed;
  std::vector<uint8_t> bytes{0x01, 0xff, 0x00};
  // Covers each way out of Quote: short escapes, \x for control characters and for the byte 0xff,
  // which is not valid UTF-8, and printable characters copied unchanged.
  std::string text = "a\"b\\c\nd\te\x01\x7f\xff é ☺";
  const char* nullText = nullptr;
  int* nullPtr = nullptr;
  struct Opaque {
    int x;
  } opaque{1};

  EXPECT_EQ(traceJoin(false), "");
  EXPECT_EQ(traceJoin(false, neg, small, UINT64_MAX, true, false), "-42, 0x1ed, 0xffffffffffffffff, true, false");
  // One-byte integers must print as numbers, not characters; signedness alone picks decimal or
  // hex.
  EXPECT_EQ(traceJoin(false, int8_t(-1), uint8_t(0), 0u), "-1, 0x0, 0x0");
  EXPECT_EQ(traceJoin(false, text), R"("a\"b\\c\nd\te\x01\x7f\xff é ☺")");
  EXPECT_EQ(traceJoin(false, std::string_view("\u0085\u2028")), R"("\u0085\u2028")");
  EXPECT_EQ(traceJoin(false, "lit", nullText), R"("lit", <nil>)");
  // Bytes are hex without padding, so 0x00 is "0".
  EXPECT_EQ(traceJoin(false, bytes, std::span<const uint8_t>(bytes).first(1), std::vector<uint8_t>{}),
            "[1 ff 0], [1], []");
  // Elements inside a vector are parted by a space, the values themselves by ", ", and texts are
  // quoted at either level.
  EXPECT_EQ(traceJoin(false, std::vector<std::string>{"x", "y"}, std::vector<int>{1, -2}), R"(["x" "y"], [1 -2])");
  EXPECT_EQ(traceJoin(false, 1.5, 250ms), "1.5, 250ms");
  EXPECT_EQ(traceJoin(false, nullPtr, nullptr), "<nil>, <nil>");
  // Opaque has no fmt formatter, so it falls through to the fixed placeholder and still compiles.
  EXPECT_EQ(traceJoin(false, opaque), "{...}");
  EXPECT_EQ(traceJoin(false, &neg), fmt::format("{:#x}", reinterpret_cast<uintptr_t>(&neg)));
}

TEST(TraceJoin, DerefReplacesOnlyBasicReferences) {
  int32_t code = -2;
  uint64_t inode = 7;
  bool ok = true;
  double ratio = 0.5;
  std::string name = "n";
  const char* ctext = "c";
  std::vector<uint8_t> bytes{1};
  int* nullPtr = nullptr;
  // &ctext points to a char pointer, which counts as text, so one level is removed and "c" is
  // quoted.
  EXPECT_EQ(traceJoin(true, &code, &inode, &ok, &ratio, &name, &ctext), R"(-2, 0x7, true, 0.5, "n", "c")");
  // A null pointer is not followed even with deref set; it prints as "<nil>".
  EXPECT_EQ(traceJoin(true, &bytes, nullPtr),
            fmt::format("{:#x}, <nil>", reinterpret_cast<uintptr_t>(&bytes)));
  EXPECT_EQ(traceJoin(false, &code), fmt::format("{:#x}", reinterpret_cast<uintptr_t>(&code)));
  EXPECT_EQ(traceJoin(true, code, "s"), R"(-2, "s")");  // plain values are unchanged
}

}  // namespace
}  // namespace tovel::trace
