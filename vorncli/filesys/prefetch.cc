// Read-ahead in the background: the windows a sequential stream fetches ahead
// of its reader, on the worker threads.
#include "vorncli/filesys/prefetch.h"

#include <algorithm>
#include <mutex>

#include "vorncli/filesys/file.h"
#include "vorncli/filesys/reader.h"

namespace vorncli::filesys {

uint64_t Fetches::Start(uint64_t first, uint64_t count) {
  const uint64_t end = first + count < first ? UINT64_MAX : first + count;
  windows_.push_back(Window{nextId_, first, end, false});
  return nextId_++;
}

bool Fetches::Finish(uint64_t id) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [id](const Window& w) { return w.id == id; });
  if (it == windows_.end()) return false;
  const bool live = !it->stale;
  windows_.erase(it);
  return live;
}

void Fetches::Changed(uint64_t first, uint64_t last) {
  for (Window& w : windows_) {
    if (w.first <= last && first < w.end) w.stale = true;
  }
}

bool Fetches::Brings(uint64_t k) const {
  return std::any_of(windows_.begin(), windows_.end(),
                     [k](const Window& w) { return !w.stale && w.first <= k && k < w.end; });
}

bool writtenHere(const file_t& f, uint64_t k) { return f.wrBuf.contains(k) || f.pushes.blocks.contains(k); }

bool heldHere(const file_t& f, uint64_t k) { return writtenHere(f, k) || f.rdBuf.Contains(k); }

bool awaitsFetch(const file_t& f, uint64_t first, uint64_t last) {
  if (f.fetches.Count() == 0) return false;
  for (uint64_t k = first; k <= last && k >= first; ++k) {
    if (f.fetches.Brings(k) && !heldHere(f, k)) return true;
  }
  return false;
}

void Reader::fetchAhead(file_t& f, uint64_t inode) {
  if (aheadWindows_ == 0 || !f.readAhead.Streaming()) return;
  // Blocks fetched ahead wait unread in the read cache: no more of them than
  // half of what the file may keep there, or its own eviction would take
  // them before the reader comes.
  const uint64_t share = f.budget != nullptr ? f.budget->Share() : ReadAhead::kMaxWindow * 2;
  const uint64_t most = std::max<uint64_t>(share / 2, 1);
  while (aheadInFlight_.load() < aheadSlots_) {
    auto span = f.readAhead.Ahead(f.numBlks, aheadWindows_, most);
    if (!span) return;
    // Only what no buffer holds, no fetch brings, and nothing written here
    // has overtaken: a written block's push may still be on its way, and a
    // fetch sent before it arrives would bring the older version.
    uint64_t first = span->first;
    uint64_t end = span->first + span->count;
    while (first < end && (heldHere(f, first) || f.fetches.Brings(first))) ++first;
    while (end > first && (f.rdBuf.Contains(end - 1) || f.fetches.Brings(end - 1))) --end;
    for (uint64_t k = first; k < end; ++k) {
      if (writtenHere(f, k)) {
        end = k;
        break;
      }
    }
    if (first == end) continue;

    const uint64_t count = end - first;
    const uint64_t id = f.fetches.Start(first, count);
    aheadInFlight_.fetch_add(1);
    workers_.Post([this, fp = f.shared_from_this(), inode, first, count, id] {
      auto got = ftp_.CachedRead(inode, first, count);
      {
        std::lock_guard lock(fp->mu);
        // A failed fetch is dropped: the reader that needs the blocks fetches
        // them itself and meets the error there.
        if (fp->fetches.Finish(id) && got) {
          enterWindow(*fp, first, count, *got);
          if (fp->budget != nullptr) fp->budget->Settle(*fp);
        }
        fp->settled.notify_all();
      }
      aheadInFlight_.fetch_sub(1);
    });
  }
}

}  // namespace vorncli::filesys
