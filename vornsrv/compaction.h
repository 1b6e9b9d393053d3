// When a file's block containers (segment files in SQLite, objects in the
// scale-out backend) are worth compacting: blocks written over or truncated
// leave dead bytes in them, and both backends bound the waste by one rule.
#pragma once

#include <cstdint>

namespace vornsrv {

// A file's containers are compacted once at least this much of them, and at
// least half of them, is dead: what a file takes in storage stays within
// twice its data, plus this.
constexpr uint64_t kCompactMinDead = 64 << 10;

// size and dead summed over one file's containers.
inline bool WorthCompacting(uint64_t size, uint64_t dead) {
  return dead >= kCompactMinDead && dead * 2 >= size;
}

}  // namespace vornsrv
