// Just enough JSON for the status report: the escaping of byte strings for
// the writer, and a reader with bounded nesting for the one object vornctl
// receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovellib/error.h"

namespace vorncli::status::json {

// Appends bytes as a JSON string, quotes included. Valid UTF-8 is copied,
// '"', '\\' and control characters are escaped, and each byte of an invalid
// UTF-8 sequence becomes \udcXX (the lone surrogate that Python's
// surrogateescape maps back to that byte).
void AppendString(std::string& out, std::string_view bytes);

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's bytes (\udcXX back to byte XX), or a number as written
  std::vector<Value> items;
  // An object's members in order: names[i] names values[i]. Two vectors, not
  // pairs: a pair cannot hold the still incomplete Value.
  std::vector<std::string> names;
  std::vector<Value> values;

  // The first member of that name of an object, else null.
  const Value* Find(std::string_view name) const;
  // A number that is a whole number in range, else none.
  std::optional<uint64_t> Unsigned() const;
  std::optional<int64_t> Signed() const;
};

inline constexpr int kMaxDepth = 16;

// One JSON value, surrounded by white space at most.
tovel::Result<Value> Parse(std::string_view text);

}  // namespace vorncli::status::json
