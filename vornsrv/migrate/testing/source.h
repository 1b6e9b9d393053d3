// A SQLite data directory filled through the protocol for the tests of
// vornsrv migrate, and what it holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vornsrv/testing/testkit.h"

namespace vornsrv::migrate {

struct SourceFile {
  uint64_t accId = 0, inode = 0, size = 0;
  std::map<uint64_t, std::string> blocks;  // by index, as stored
};

struct SourceContents {
  uint64_t accId = 0;               // the account src@example.org (format 2, with a key check)
  testing::Identity id;             // its enrolled key
  std::map<std::string, SourceFile> files;  // the files with blocks; "other:" paths are the second account's
  std::map<std::string, uint64_t> inodes;   // every node of src@example.org but the root, by path
};

// Makes dir (which must not exist) with a server on it, fills it and stops
// the server: two accounts with key checks, a directory, a file moved into a
// directory made after it (so that its id is below its parent's), a file of
// many blocks, an empty file, a link, an extended attribute, an unused
// enrolment code and used sign-ins.
SourceContents FillSource(const std::string& dir);

// Every file below dir, by path relative to it, with the SHA-256 of its bytes.
std::map<std::string, std::string> DirectoryContents(const std::string& dir);

}  // namespace vornsrv::migrate
