// Helpers of the cached read (FtpClient::CachedRead, in cached_read.cc).
#pragma once

#include <google/protobuf/repeated_field.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "tovelcli/cache.h"
#include "tovellib/proto/packet.pb.h"

namespace tovelcli {

// SHA-256 of the concatenated hash fields of a list, in list order.
template <class Record>
std::array<uint8_t, 32> offsetsHash(const google::protobuf::RepeatedPtrField<Record>& list);

// The encrypted bytes to use for one response element: its own data, or the
// stored copy when the server sent only the digest. Contradictions with the
// store ("not found in cache", "hash different") end the process. The caller
// may move the bytes away (but must not use a stored copy twice then).
std::string& selectDataOrCached(proto::CachedFileBlock& elem, std::map<uint64_t, CachedBlock>& cachedMap);

}  // namespace tovelcli
