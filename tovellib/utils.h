// Byte-order helpers and the inode check shared by client and server.
#pragma once

#include <cstdint>
#include <span>
#include <array>

namespace tovel {

inline uint32_t BytesToUint32(std::span<const uint8_t, 4> b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

inline std::array<uint8_t, 4> Uint32ToBytes(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Reads the first 8 bytes big-endian; the caller passes at least 8.
inline uint64_t BytesToUint64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

constexpr uint64_t kNoInode = ~uint64_t{0};  // what the FUSE host passes without a handle

// False for 0 and for all-ones, the two values that name no node.
constexpr bool ValidateInode(uint64_t inode) { return inode != 0 && inode != kNoInode; }

}  // namespace tovel
