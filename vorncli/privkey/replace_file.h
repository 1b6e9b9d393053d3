// Replacing a file atomically: the new content is written beside it, made
// durable, then renamed over it, so a reader (or a crash) sees either the old
// file whole or the new one whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tovellib/error.h"

namespace vorncli::privkey {

// The path beside `path` where its replacement is written.
std::string ReplacementPath(const std::string& path);

// Creates `path` empty with mode 0600, after removing what a crashed earlier
// attempt left there (the file and an SQLite journal of it).
tovel::Result<void> CreatePrivateFile(const std::string& path);

// Removes `path` and its SQLite journal, ignoring what is not there.
void RemoveWithJournal(const std::string& path);

// fsync of `from`, rename over `to`, fsync of the directory that holds both.
tovel::Result<void> ReplaceDurably(const std::string& from, const std::string& to);

// Writes `content` as the whole of `path` (mode 0600) through a new file of
// a unique name beside it: a reader sees the old file or the new one, never a
// part. On a failure the new file is removed and `path` is as it was.
tovel::Result<void> WritePrivateFileDurably(const std::string& path, std::string_view content);

// The whole of a regular file, or nothing (no error) when it holds more than
// maxBytes.
tovel::Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t maxBytes);

}  // namespace vorncli::privkey
