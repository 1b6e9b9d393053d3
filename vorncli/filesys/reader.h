// Reader: the read path of open files. A read takes each block from the
// first place that has it: the write-back buffer, the pushes under way, the
// read cache, a read-ahead fetch that is bringing it (waited for), else a
// fetch of its own, sized by the file's read-ahead. After a read of a
// sequential stream, windows ahead of the reader are fetched on the workers
// (see readahead.h, prefetch.h), and the read budget keeps the caches of all
// open files within their bound (read_budget.h).
//
// Every call runs under the record's file lock; a worker's fetch takes it
// only to enter its answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "tovelcli/remote.h"
#include "vorncli/filesys/file.h"
#include "vorncli/filesys/workers.h"

namespace vorncli::filesys {

class Reader {
 public:
  // aheadWindows: the windows a sequential reader keeps on their way ahead of
  // it (0: no fetch in the background); aheadSlots: the read-ahead fetches of
  // all files under way at most. Posts to workers, which must outlive every
  // job posted (FileSys destroys the workers first).
  Reader(tovelcli::RemoteOps& ftp, Workers& workers, size_t aheadWindows, size_t aheadSlots);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Fills buf with f's bytes from byte from on; the byte count (short at the
  // file's end), or -EIO. lock holds f's file lock; waiting for a fetch that
  // brings a needed block lets it go meanwhile.
  int Read(file_t& f, std::unique_lock<std::mutex>& lock, uint64_t inode, std::span<char> buf, uint64_t from);

  // Block index of f as it stands here, for a write or truncation that keeps
  // part of it: the one block alone, without read-ahead, from the server's
  // uncached read when no buffer holds it. Under f's file lock.
  Result<Block> Current(file_t& f, uint64_t inode, uint64_t index);

 private:
  // Blocks [first, last] of f, each from the first place that has it.
  // streamRead: a read by the host (it follows and feeds the read-ahead and
  // may answer from the block cache), else one block for a write.
  Result<std::vector<Block>> blocks(file_t& f, uint64_t inode, uint64_t first, uint64_t last, bool streamRead);
  // After a read of a sequential stream: sends the windows ahead of the reader
  // that are due, each on a worker.
  void fetchAhead(file_t& f, uint64_t inode);

  tovelcli::RemoteOps& ftp_;
  Workers& workers_;
  const size_t aheadWindows_;
  const size_t aheadSlots_;
  std::atomic<size_t> aheadInFlight_{0};  // read-ahead fetches under way, all files
};

}  // namespace vorncli::filesys
