// Small helpers shared by the read, write and truncate paths of file contents.
#pragma once

#include <cstdint>

#include <string>

#include "vorncli/filesys/block.h"
#include "vorncli/filesys/block_range.h"

namespace vorncli::filesys {

// The largest file the server stores: block indexes below 2^40 (4 PiB). A
// buffered block past it would be refused when pushed, and with it every other
// block of the same push, so writes stop at this size instead.
constexpr uint64_t kMaxFileBytes = (uint64_t{1} << 40) * kBlockSize;

// The block of 0 bytes that stands for a block past the file's end.
const Block& emptyBlock();

// Takes ownership of a block's bytes without copying them. A block never holds
// more than 4096 bytes: anything a server adds beyond that would belong to the
// next block, so it is cut off here rather than shifting later bytes.
Block toBlock(std::string&& data);

}  // namespace vorncli::filesys
