// The error of a failed system call: what was attempted, then errno's text.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "tovellib/error.h"

namespace tovel {

// "what: <strerror(errno)>"; read errno before anything else can change it.
inline std::unexpected<Error> FailErrno(std::string_view what) {
  const int err = errno;
  std::string msg(what);
  msg += ": ";
  msg += std::strerror(err);
  return Fail(std::move(msg));
}

}  // namespace tovel
