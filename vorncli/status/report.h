// The status report of a running client: what `vornctl status` shows, and
// its JSON form, which is both the status socket's answer and the output of
// `vornctl status --json`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tovellib/error.h"

namespace vorncli::status {

// The connection to the server.
struct ConnectionFigures {
  std::string state;    // "connected", "connecting" (none signed in yet) or "disconnected" (lost, redialling)
  std::string server;   // host:port
  std::string account;  // the signed-in account's email; empty before the first sign-in
  uint64_t accountId = 0;
  // Unix seconds of the current connection's sign-in; 0 while not connected.
  int64_t connectedSince = 0;
  uint64_t reconnects = 0;  // sign-ins after the first
  bool operator==(const ConnectionFigures&) const = default;
};

// One open file.
struct FileFigures {
  std::string path;  // as opened: any bytes but NUL
  uint64_t inode = 0;
  uint64_t pendingBytes = 0;   // written, not yet pushed
  uint64_t inFlightBytes = 0;  // pushed, not yet answered
  uint32_t pushesInFlight = 0;
  std::string error;  // the failure of the last push when it is not yet reported to the writer, else empty
  bool operator==(const FileFigures&) const = default;
};

// The block cache store on disk and what it saved.
struct CacheFigures {
  uint64_t storeBytes = 0;  // the store's file and its write-ahead log
  uint64_t savedBytes = 0;  // block bytes the server did not send because the store held them, since the mount
  bool operator==(const CacheFigures&) const = default;
};

struct StatusReport {
  ConnectionFigures connection;
  std::vector<FileFigures> files;
  CacheFigures cache;
  bool operator==(const StatusReport&) const = default;
};

// True while an open file has bytes not yet pushed or pushes in flight.
bool Pending(const StatusReport& report);

// One JSON object on one line (no line break). Paths are bytes: valid UTF-8
// passes through, control characters are escaped, and each byte of an
// invalid sequence becomes the lone surrogate \udcXX (Python's
// surrogateescape: os.fsencode gives the exact bytes back).
std::string ToJson(const StatusReport& report);
// The inverse of ToJson; an error for text that is not such an object.
// Unknown members are ignored, so that newer clients can add members.
tovel::Result<StatusReport> FromJson(std::string_view text);

}  // namespace vorncli::status
