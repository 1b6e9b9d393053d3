#include "tovellib/trace.h"

#include "tovellib/log.h"
#include "tovellib/utf8.h"

#include <cstdlib>

namespace tovel::trace {

namespace detail {

std::string pattern;

std::string FormatBytes(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:x}", bytes[i]);
  }
  return out + "]";
}

std::string FormatAddress(const void* p) {
  if (p == nullptr) return "<nil>";
  return fmt::format("{:#x}", reinterpret_cast<uintptr_t>(p));
}

}  // namespace detail

void SetPattern(std::string pattern) { detail::pattern = std::move(pattern); }

const std::string& Pattern() { return detail::pattern; }

void SetPatternFromEnv() {
  const char* value = std::getenv("TRACE_PATTERN");
  SetPattern(value != nullptr ? value : "");
}

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 character; an invalid or truncated sequence is (kRuneError, 1).
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const Utf8Char c = DecodeUtf8(s);
  if (c.length == 0) return {kRuneError, 1};
  return {c.code, c.length};
}

// Splits off the next chunk: leading stars, then everything up to the next star
// that is not inside a class.
struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

Chunk ScanChunk(std::string_view pattern) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;  // a trailing "\" is reported by MatchChunk
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

enum class ChunkResult { kMatch, kNoMatch, kBad };

// One character or range end inside a class, with "\" quoting.
bool GetClassChar(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto [rune, n] = DecodeRune(chunk);
  if (rune == kRuneError && n == 1) return false;
  chunk.remove_prefix(n);
  r = rune;
  return !chunk.empty();  // a class must still be closed
}

// Matches chunk against the start of s; on success rest is what s has left. The
// whole chunk is parsed even after a mismatch, so that a malformed pattern is
// always reported as such.
ChunkResult MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rune, n] = DecodeRune(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!GetClassChar(chunk, lo)) return ChunkResult::kBad;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetClassChar(chunk, hi)) return ChunkResult::kBad;
          }
          if (lo <= r && r <= hi) match = true;
          ++ranges;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::kBad;
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult::kNoMatch;
  rest = s;
  return ChunkResult::kMatch;
}

}  // namespace

bool Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    auto [star, chunk, rest] = ScanChunk(pattern);
    pattern = rest;
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;  // trailing "*"
    std::string_view after;
    ChunkResult res = MatchChunk(chunk, name, after);
    if (res == ChunkResult::kBad) return false;
    // The last chunk must use up the name; otherwise a star may still help.
    if (res == ChunkResult::kMatch && (after.empty() || !pattern.empty())) {
      name = after;
      continue;
    }
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        res = MatchChunk(chunk, name.substr(i + 1), after);
        if (res == ChunkResult::kBad) return false;
        if (res == ChunkResult::kMatch) {
          if (pattern.empty() && !after.empty()) continue;
          name = after;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    return false;  // malformed remainders match nothing either way
  }
  return name.empty();
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t signedNs = d.count();
  bool neg = signedNs < 0;
  uint64_t u = neg ? uint64_t(0) - uint64_t(signedNs) : uint64_t(signedNs);

  // Writes the fraction digits of v (prec of them, trailing zeros dropped) and
  // returns v without them.
  auto fmtFrac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      char digit = char(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = char('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    for (; v > 0; v /= 10) buf[--w] = char('0' + v % 10);
  };

  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" in UTF-8 is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD) return false;              // soft hyphen
  if (r >= 0x2028 && r <= 0x2029) return false;
  if (r == 0xFEFF) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters U+xxFFFE/F
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    auto [r, n] = DecodeRune(text);
    if (r == kRuneError && n == 1) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    std::string_view raw = text.substr(0, n);
    text.remove_prefix(n);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintableRune(r)) {
      out += raw;
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

Span::Span(std::string prefix, std::string name, std::string args) : state_(std::make_unique<State>()) {
  state_->prefix = std::move(prefix);
  state_->name = std::move(name);
  state_->args = std::move(args);
  state_->uncaughtAtStart = std::uncaught_exceptions();
  state_->start = std::chrono::steady_clock::now();  // last, so setting up is not counted
}

Span::~Span() {
  if (!state_) return;
  auto elapsed = std::chrono::steady_clock::now() - state_->start;
  State& s = *state_;
  std::string dur = FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  // An exception passing through this frame is the operation failing: log it and
  // let it go on unchanged (the destructor does not catch anything).
  if (!s.panic && std::uncaught_exceptions() > s.uncaughtAtStart) s.panic = "exception in flight";
  if (s.panic) {
    VLOG("[{}] {}{}({}) = {}", dur, s.prefix, s.name, s.args, "!PANIC:" + *s.panic);
    return;
  }
  std::string results = s.results ? s.results() : std::string();
  if (s.resultCount == 1) {
    VLOG("[{}] {}{}({}) = {}", dur, s.prefix, s.name, s.args, results);
  } else {
    VLOG("[{}] {}{}({}) = ({})", dur, s.prefix, s.name, s.args, results);
  }
}

}  // namespace tovel::trace
