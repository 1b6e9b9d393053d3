// Replacing a file atomically: the new content is written beside it, made
// durable, then renamed over it, so a reader (or a crash) sees either the old
// file whole or the new one whole.
#pragma once

#include <string>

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

}  // namespace vorncli::privkey
