// Content formats: how names, blocks and extended attributes of an account
// are sealed before they leave the client and opened when they come back.
// One implementation per format; an account speaks one format, which the
// server announces at sign-in. Implementations hold only their keys and are
// safe to use from any number of threads at once.
//
// v1 (the first format, fixed by existing data and peers):
//   - names: base64url(AES-256-GCM(name)) with the nonce fixed to the content
//     key's first 12 bytes, no associated data (deterministic);
//   - blocks: AES-256-GCM the same way, ciphertext || tag (4,112 bytes for a
//     full block); inode and block index take no part;
//   - extended-attribute names and values: in the clear.
// v2:
//   - keys (HKDF-SHA256 over the 32-byte content key, no salt):
//       block key  32 bytes, info "vorn v2 block key"
//       name key   64 bytes, info "vorn v2 name key" (AES-256-SIV)
//       value key  32 bytes, info "vorn v2 xattr value key"
//   - names (path components): base64url(AES-256-SIV(name key, name)), no
//     associated data; deterministic, so the server finds entries by them;
//   - extended-attribute names: base64url(AES-256-SIV(name key, name, ad)),
//     one associated-data component, the 5 bytes "xattr", so that a file name
//     and an attribute name of the same text are sealed differently;
//   - blocks: AES-256-GCM under the block key with a fresh random 96-bit
//     nonce, associated data = inode (8 bytes big-endian) || block index
//     (8 bytes big-endian); stored as nonce || ciphertext || tag (4,124 bytes
//     for a full block);
//   - extended-attribute values: the same construction under the value key,
//     associated data = inode (8 bytes big-endian) || the attribute's plain
//     name. A key of their own keeps a value from ever opening as a block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tovellib/crypt/crypt.h"
#include "tovellib/error.h"

namespace tovelcli::seal {

using tovel::Result;

enum class Format : uint32_t { V1 = 1, V2 = 2 };

inline constexpr char kUnknownFormat[] = "unknown content format";

// The format a server announces in SigninRes.format: 0 (a server that sends
// nothing) and 1 are v1, 2 is v2; any other number is refused, so that the
// client never writes data in a format it does not know.
Result<Format> FormatOf(uint32_t announced);

// Bytes a format adds to every sealed block: 16 in v1, 28 in v2.
size_t BlockOverhead(Format format);

class ContentFormat {
 public:
  virtual ~ContentFormat() = default;
  virtual Format Id() const = 0;

  // One non-empty path component, to and from its sealed text.
  virtual Result<std::string> SealName(std::string_view name) const = 0;
  virtual Result<std::string> OpenName(std::string_view sealed) const = 0;

  // One non-empty block of file `inode` at block index `index`. `out` is
  // replaced; on failure it holds nothing useful.
  virtual Result<void> SealBlock(uint64_t inode, uint64_t index, std::string_view plain, std::string& out) const = 0;
  virtual Result<void> OpenBlock(uint64_t inode, uint64_t index, std::string_view sealed, std::string& out) const = 0;

  // Whether extended attributes are sealed at all (v1 sends them as they are).
  virtual bool SealsXattrs() const = 0;
  virtual Result<std::string> SealXattrName(std::string_view name) const = 0;
  virtual Result<std::string> OpenXattrName(std::string_view sealed) const = 0;
  // The value of attribute `name` (plain) of file `inode`.
  virtual Result<std::string> SealXattrValue(uint64_t inode, std::string_view name, std::string_view value) const = 0;
  virtual Result<std::string> OpenXattrValue(uint64_t inode, std::string_view name, std::string_view sealed) const = 0;
};

// The format's implementation keyed by the account's content key.
Result<std::unique_ptr<ContentFormat>> MakeFormat(Format format, const tovel::crypt::Key& contentKey);

// Whether an opened name may name a directory entry: not empty, not "." or
// "..", without "/" and NUL.
bool IsEntryName(std::string_view name);
// What is wrong with a name IsEntryName refuses, for a log line.
std::string DescribeBadName(std::string_view name);

// Every non-empty component between "/" of path sealed with SealName; "/"
// separators (leading, trailing, doubled) and empty components stay as they
// are, so "/" and "" are sent unchanged.
Result<std::string> SealPath(const ContentFormat& format, std::string_view path);

}  // namespace tovelcli::seal
