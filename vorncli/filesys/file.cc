// The record of one open file: its write-back buffer operations and the
// shared HOLE block.
#include <algorithm>

#include "vorncli/filesys/file.h"

namespace vorncli::filesys {

namespace {
constexpr size_t kReadCacheBlocks = 512;
constexpr size_t kWriteBufferRoom = 256;
}  // namespace

const Block& HOLE() {
  static const Block hole = std::make_shared<const std::string>(kBlockSize, '\0');
  return hole;
}

// A cache within a budget holds at least one read-ahead window, so the blocks
// of a fetch are still there when the read takes them.
file_t::file_t(TimePoint now, ReadBudget* budget)
    : budget(budget),
      rdBuf(budget != nullptr ? std::max<size_t>(budget->Limit(), ReadAhead::kMaxWindow) : kReadCacheBlocks,
            budget != nullptr ? budget->Counter() : nullptr),
      wrBufDeadline(now + kPushDelay) {
  wrBuf.reserve(kWriteBufferRoom);
  if (budget != nullptr) budget->Join(this);
}

file_t::~file_t() {
  if (budget != nullptr) budget->Leave(this);
}

size_t file_t::wrBufLen() const { return wrBuf.size(); }

bool file_t::wrBufDead(TimePoint now) const { return now > wrBufDeadline; }

std::vector<FileBlock> file_t::wrBufPop() const {
  // A copy of the pending blocks in index order; the buffer stays as it is.
  // Sort the indices first so each block's bytes are copied exactly once.
  std::vector<std::pair<uint64_t, const std::string*>> order;
  order.reserve(wrBuf.size());
  for (const auto& [index, data] : wrBuf) order.emplace_back(index, data.get());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FileBlock> out;
  out.reserve(order.size());
  for (const auto& [index, data] : order) out.push_back(FileBlock{index, *data});
  return out;
}

}  // namespace vorncli::filesys
