// The asking side of the status socket (server.h), for vornctl.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "tovellib/error.h"

namespace vorncli::status {

// The largest answer read (a report of many open files with long paths).
inline constexpr size_t kMaxAnswer = size_t{16} << 20;

// The answer of the client serving the socket at path, a JSON object. Before
// it connects it refuses a socket that is not a socket, that another user
// owns, or that others may use; after, a peer that is not this user. Every
// error text is one line; a missing socket, or one nobody serves, says
// "no running vorncli".
tovel::Result<std::string> AskStatus(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace vorncli::status
