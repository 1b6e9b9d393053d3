// Helpers of the cached read (BlockCacheLayer) and of the carrier's check of
// a read's answer.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "tovelcli/cache.h"
#include "tovellib/error.h"
#include "tovellib/proto/packet.pb.h"

namespace tovelcli {

using tovel::Result;

// SHA-256 of the concatenated hash fields of a list, in list order.
template <class Record>
std::array<uint8_t, 32> offsetsHash(const google::protobuf::RepeatedPtrField<Record>& list);

inline constexpr char kNotInCache[] = "not found in cache";
inline constexpr char kHashDifferent[] = "hash different";

// The encrypted bytes to use for one response element: its own data, or the
// stored copy when the server sent only the digest. An answer that
// contradicts the store (a digest for a block it does not hold, kNotInCache,
// or another digest than the stored copy's, kHashDifferent) is an error. The
// caller may move the bytes away (but must not use a stored copy twice then).
Result<std::string*> selectDataOrCached(proto::CachedFileBlock& elem, std::map<uint64_t, CachedBlock>& cachedMap);

// Blocks of an answer to a read of [blkofst, blkofst+count): indexes in that
// range, each once, in ascending order. Anything else is an error that names it.
template <class Record>
Result<void> checkBlockIndexes(const google::protobuf::RepeatedPtrField<Record>& blocks, uint64_t blkofst,
                               uint64_t count);

}  // namespace tovelcli
