// An account's content format: how its clients seal blocks. The server never
// opens a block, but the plaintext a stored block holds, and so a file's size
// and the longest block it accepts, depend on what sealing adds to a block:
// format 1 the 16-byte tag; format 2 a 12-byte nonce before the ciphertext and
// the tag after it. Chosen when the account is made and never changed, since
// the account's stored data is sealed in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornsrv {

enum class Format : uint32_t { V1 = 1, V2 = 2 };

// What "vornsrv user add" makes unless told otherwise.
constexpr Format kNewAccountFormat = Format::V2;

constexpr uint64_t kBlockSize = 4096;

// Bytes sealing adds to a block's plaintext.
constexpr uint64_t BlockOverhead(Format f) { return f == Format::V2 ? 12 + 16 : 16; }
// The longest stored block: a full block sealed.
constexpr uint64_t MaxStoredBlock(Format f) { return kBlockSize + BlockOverhead(f); }
// The longest stored block of any format.
constexpr uint64_t kLongestStoredBlock = MaxStoredBlock(Format::V2);
// Plaintext bytes in a stored block of stored bytes; one shorter than the
// overhead holds none.
constexpr uint64_t PlainBytes(Format f, uint64_t stored) {
  return stored > BlockOverhead(f) ? stored - BlockOverhead(f) : 0;
}

// Extended attributes. Format 1 stores them as the client gives them.
// Format 2 stores the name sealed with AES-SIV (a 16-byte tag) in unpadded
// base64url and the value sealed like a block (nonce and tag); the limits
// grow so that the longest name and value a client may set still fit.
constexpr uint64_t kMaxPlainXattrName = 255;
constexpr uint64_t kMaxPlainXattrValue = 64 * 1024;
// Characters of n bytes in unpadded base64url.
constexpr uint64_t Base64urlLength(uint64_t n) { return (n * 4 + 2) / 3; }
constexpr uint64_t MaxXattrName(Format f) {
  return f == Format::V2 ? Base64urlLength(kMaxPlainXattrName + 16) : kMaxPlainXattrName;
}
constexpr uint64_t MaxXattrValue(Format f) {
  return f == Format::V2 ? kMaxPlainXattrValue + BlockOverhead(f) : kMaxPlainXattrValue;
}
// The longest name and value of any format.
constexpr uint64_t kLongestXattrName = MaxXattrName(Format::V2);
constexpr uint64_t kLongestXattrValue = MaxXattrValue(Format::V2);
static_assert(kLongestXattrName == 362 && kLongestXattrValue == 65536 + 28);

// The format a number names (as stored or announced); nothing for any other number.
constexpr std::optional<Format> FormatOf(int64_t n) {
  if (n == 1) return Format::V1;
  if (n == 2) return Format::V2;
  return std::nullopt;
}

// The format given as text: exactly "1" or "2".
constexpr std::optional<Format> ParseFormat(std::string_view s) {
  if (s == "1") return Format::V1;
  if (s == "2") return Format::V2;
  return std::nullopt;
}

constexpr uint32_t Number(Format f) { return static_cast<uint32_t>(f); }

}  // namespace vornsrv
