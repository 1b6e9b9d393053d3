// Errors as values: every fallible function returns Result<T>.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace tovel {

// The short, lower-case text of a failure ("request timeout", "errno=-10000").
struct Error {
  Error() = default;
  Error(std::string m, int32_t c = 0) : msg(std::move(m)), code(c) {}  // NOLINT: implicit from text is intended

  std::string msg;
  // The server's refusal code (-10000 or below) when the error is a refused
  // request, else 0: lets a caller tell quota exceeded from a full disk.
  int32_t code = 0;
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string msg) {
  return std::unexpected(Error{std::move(msg)});
}

}  // namespace tovel
