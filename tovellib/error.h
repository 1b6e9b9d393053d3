// Errors as values: every fallible function returns Result<T>.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tovel {

// The short, lower-case text of a failure ("request timeout", "errno=-10000").
struct Error {
  std::string msg;
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string msg) {
  return std::unexpected(Error{std::move(msg)});
}

}  // namespace tovel
