/*
 * Writes byte strings as JSON strings and reads JSON text into a tree of Values. Parse runs a
 * Reader whose value and string methods share one cursor; the first error ends the parse and names
 * the cursor's byte offset. Both directions agree on bytes that are not UTF-8: the writer turns
 * each into a lone surrogate and the reader turns that back into the byte. Numbers stay as written
 * until Unsigned or Signed converts them.
 */
#include "vorncli/status/json.h"

#include <charconv>

#include <fmt/format.h>

#include "tovellib/utf8.h"

namespace vorncli::status::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

// Does not check cp: callers keep surrogates out and stay within U+10FFFF. For U+00E9 the two-byte
// branch gives 0xc3 0xa9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// A recursive-descent reader over one text.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  tovel::Result<Value> document() {
    auto v = value(0);
    if (!v) return v;
    skipSpace();
    if (pos_ != s_.size()) return fail("trailing text");
    return v;
  }

 private:
  std::unexpected<tovel::Error> fail(std::string_view what) const {
    return tovel::Fail(fmt::format("bad json at byte {}: {}", pos_, what));
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool take(char c) {
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Matches a prefix and does not look at what follows: "truex" yields true and leaves the x for
  // the caller to reject.
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // Depth counts the enclosing containers and bounds the recursion, hence the stack used. The
  // outermost value has depth 0, so an 18th nested array would have depth 17 and is refused.
  tovel::Result<Value> value(int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    skipSpace();
    if (pos_ >= s_.size()) return fail("value expected");
    Value v;
    const char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      v.kind = Value::Kind::Object;
      if (take('}')) return v;
      do {
        skipSpace();
        auto name = string();
        if (!name) return std::unexpected(name.error());
        if (!take(':')) return fail("':' expected");
        auto member = value(depth + 1);
        if (!member) return member;
        // Both vectors grow together, and only once name and value are complete, so their indexes
        // stay matched. A repeated name is kept as a further member.
        v.names.push_back(std::move(*name));
        v.values.push_back(std::move(*member));
      } while (take(','));
      if (!take('}')) return fail("'}' expected");
    } else if (c == '[') {
      ++pos_;
      v.kind = Value::Kind::Array;
      if (take(']')) return v;
      do {
        auto item = value(depth + 1);
        if (!item) return item;
        v.items.push_back(std::move(*item));
      } while (take(','));
      if (!take(']')) return fail("']' expected");
    } else if (c == '"') {
      auto text = string();
      if (!text) return std::unexpected(text.error());
      v.kind = Value::Kind::String;
      v.text = std::move(*text);
    } else if (word("true")) {
      v.kind = Value::Kind::Bool;
      v.boolean = true;
    } else if (word("false")) {
      v.kind = Value::Kind::Bool;
    } else if (word("null")) {
      v.kind = Value::Kind::Null;
    } else {
      // Only gathers characters that can occur in a number; the form is judged when the text is
      // converted. So 1.5 parses here but gives none from Unsigned.
      const size_t start = pos_;
      while (pos_ < s_.size() && std::string_view("+-.0123456789eE").find(s_[pos_]) != std::string_view::npos) ++pos_;
      if (pos_ == start) return fail("value expected");
      v.kind = Value::Kind::Number;
      v.text = s_.substr(start, pos_ - start);
    }
    return v;
  }

  tovel::Result<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return fail("short \\u escape");
    uint32_t code = 0;
    auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, code, 16);
    // from_chars stops at the first character that is no hex digit, so without the end check
    // "12g4" would pass as 0x12.
    if (ec != std::errc() || end != s_.data() + pos_ + 4) return fail("bad \\u escape");
    pos_ += 4;
    return code;
  }

  // A string at pos_ (its opening quote), decoded to bytes.
  tovel::Result<std::string> string() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return fail("string expected");
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      const unsigned char c = s_[pos_++];
      if (c == '"') return out;
      if (c < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      // Leaves the loop, not a switch, so a text ending in a backslash is reported as an
      // unterminated string.
      if (pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto code = hex4();
          if (!code) return std::unexpected(code.error());
          uint32_t cp = *code;
          if (cp >= 0xd800 && cp < 0xdc00 && s_.substr(pos_, 2) == "\\u") {
            const size_t back = pos_;
            pos_ += 2;
            auto low = hex4();
            if (low && *low >= 0xdc00 && *low < 0xe000) {
              appendUtf8(out, 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00));
              break;
            }
            // The second escape is no low surrogate, so the cursor returns to its backslash and
            // the loop reads it as an escape of its own.
            pos_ = back;
          }
          if (cp >= 0xdc80 && cp <= 0xdcff) {
            out += static_cast<char>(cp - 0xdc00);  // an escaped raw byte
          } else if (cp >= 0xd800 && cp < 0xe000) {
            appendUtf8(out, 0xfffd);  // any other lone surrogate
          } else {
            appendUtf8(out, cp);
          }
          break;
        }
        default:
          return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  // A view, so the text must outlive the Reader; the Values built from it hold their own copies.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

void AppendString(std::string& out, std::string_view bytes) {
  out += '"';
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      appendEscape(out, c);
    } else if (c >= 0x80) {
      const size_t n = tovel::Utf8SequenceLength(bytes.substr(i));
      if (n == 0) {
        // Only one byte is consumed, and the next is tried afresh as the start of a sequence.
        // Since c is at least 0x80, the code lies in 0xdc80 to 0xdcff, the range the reader maps
        // back.
        appendEscape(out, 0xdc00 + c);
        ++i;
        continue;
      }
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

// The pointer refers into values, so it holds only while this Value is neither changed nor
// destroyed.
const Value* Value::Find(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return &values[i];
  }
  return nullptr;
}

std::optional<uint64_t> Value::Unsigned() const {
  if (kind != Kind::Number) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // The end check refuses a number converted only in part, such as 1.5 or 1e3. A minus sign fails
  // for an unsigned target, and 2^64 fails as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<int64_t> Value::Signed() const {
  if (kind != Kind::Number) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

tovel::Result<Value> Parse(std::string_view text) { return Reader(text).document(); }

}  // namespace vorncli::status::json
