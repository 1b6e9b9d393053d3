// Writes under load until the connection dies, recording every change the
// server answered, and checks afterwards that each one is there byte for
// byte: what the kill -9 tests of a frontend hold the server to.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "vornsrv/testing/testkit.h"

namespace vornsrv::testing {

// What the server answered: files made and blocks written.
struct Answered {
  std::mutex mu;
  std::map<std::string, uint64_t> files;                        // path -> inode
  std::map<std::pair<uint64_t, uint64_t>, std::string> blocks;  // (inode, index) -> data
};

// The block of writer t, file f, index block (4112 bytes, format 1).
std::string LoadBlock(int t, uint64_t file, uint64_t block);

// Makes files "/tPREFIX-t-N" and writes 16 blocks to each, four requests in
// flight, until a request fails or the connection dies; records what was
// answered in out.
void WriteUntilCut(Client& c, int t, Answered& out, const std::string& prefix = "");

// Checks through c that every answered file and block is there (test
// failures otherwise); answers how many blocks were checked.
size_t ExpectAnswered(Client& c, const Answered& answered);

}  // namespace vornsrv::testing
