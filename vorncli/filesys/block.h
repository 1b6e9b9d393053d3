// A block's plain bytes and the block size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorncli::filesys {

constexpr uint64_t kBlockSize = 4096;

// A block's plain bytes, shared without copying between the buffers and readers.
using Block = std::shared_ptr<const std::string>;

}  // namespace vorncli::filesys
