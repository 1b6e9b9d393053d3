// Writer: write-behind for open files. A write lays its bytes over the
// blocks they touch and takes them into the file's write-back buffer; pushes
// carry the buffer to the server in the background (one push of a file at a
// time, in order, within a window per file and a budget for all files), the
// idle pusher's round pushes buffers that no further write would push, and
// the final push at the end of the program pushes everything that is left.
//
// Every call on one record runs under its file lock, unless it says
// otherwise; a push goes out on a worker without any lock and takes the file
// lock only to enter its answer. A call that waits for pushes waits on the
// record's `settled` with the file lock let go meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tovelcli/remote.h"
#include "vorncli/filesys/file.h"
#include "vorncli/filesys/push_window.h"
#include "vorncli/filesys/reader.h"
#include "vorncli/filesys/workers.h"

namespace vorncli::filesys {

// A file whose written blocks never reached the server (the end of the program).
struct UnpushedFile {
  uint64_t inode = 0;
  std::string path;    // as last opened; empty when not known
  size_t blocks = 0;   // written blocks the server does not hold
  int err = 0;         // errno of the last failed push, 0 when none failed
};

class Writer {
 public:
  // reader: gives the old bytes of blocks a write covers in part. windowBytes
  // and totalBytes: the bytes of pushes one file, and all files together,
  // may have in flight. Posts to workers, which must outlive every job posted
  // (FileSys destroys the workers first).
  Writer(tovelcli::RemoteOps& ftp, Workers& workers, Reader& reader, Clock clock, size_t windowBytes,
         size_t totalBytes);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A write of bytes at byte from of f: waits for room to push, pushes a
  // refused buffer again first, then takes the written blocks. The byte count
  // taken (cut at the largest file and at what an int holds) or -errno. lock
  // holds f's file lock.
  int Write(file_t& f, std::unique_lock<std::mutex>& lock, uint64_t inode, uint64_t from,
            std::span<const char> bytes);

  // Sets f's size on the server after everything pending has been pushed:
  // 0, or -errno (a push that fails again answers its error and sends
  // nothing). lock holds f's file lock.
  int Truncate(file_t& f, std::unique_lock<std::mutex>& lock, uint64_t inode, uint64_t newSize);

  // Pushes everything pending and waits for every push to be answered; stops
  // early when a push failed and nothing is in flight (the error is latched).
  void Drain(file_t& f, std::unique_lock<std::mutex>& lock, uint64_t inode);
  // Waits until no push of f is under way.
  void WaitForPushes(file_t& f, std::unique_lock<std::mutex>& lock);

  // One round of the idle pusher over the open records: pushes every file
  // whose pending blocks are overdue at now. A record whose lock is busy is
  // skipped: the operation holding it pushes when it needs to. Takes the
  // file locks itself.
  void PushIdle(const Records& open, TimePoint now);
  // The final push (see FileSys::PushAll); records() lists every record that
  // may hold written blocks. Takes the file locks itself.
  bool PushAll(const std::function<Records()>& records, std::chrono::milliseconds patience,
               const std::function<bool()>& stop);
  // See FileSys::TakeUnpushed. Takes the file locks itself.
  std::vector<UnpushedFile> TakeUnpushed(const Records& all, std::chrono::milliseconds wait);

 private:
  // The blocks a write of bytes at from makes, each with its final bytes:
  // pieces of partial blocks are laid over the blocks' old bytes (read
  // first), and a partial last block the write starts beyond is filled with
  // zeros.
  Result<std::vector<FileBlock>> writtenBlocks(file_t& f, uint64_t inode, uint64_t from,
                                               std::span<const char> bytes);
  // Block index as length zeroed bytes that start with the first keep bytes
  // of its current version; a block shorter than keep counts its missing
  // bytes as zeros.
  Result<std::string> keptHead(file_t& f, uint64_t inode, uint64_t index, uint64_t keep, uint64_t length);
  // Starts a push of the pending blocks when they are many or overdue, then
  // takes blocks into the write-back buffer.
  void take(file_t& f, uint64_t inode, std::vector<FileBlock> blocks);
  // Sends the pending blocks (the lowest 512) in the background unless the
  // file's push is still under way; its answer starts the next one.
  void startPush(file_t& f, uint64_t inode);
  // Enters the answer of push id (its blocks and plain bytes) into f, under
  // f's file lock: a failure (err) puts back the blocks no later write has
  // replaced and latches err; a success may start the next push.
  void pushAnswered(file_t& f, uint64_t inode, uint64_t id, size_t bytes, const std::vector<FileBlock>& push,
                    int err);
  // Waits until the file and all files together have room for another push.
  void waitForRoom(file_t& f, std::unique_lock<std::mutex>& lock);
  // A push has ended (stored: it succeeded); wakes the final push.
  void pushEnded(bool stored);

  tovelcli::RemoteOps& ftp_;
  Workers& workers_;
  Reader& reader_;
  const Clock clock_;
  PushBudget budget_;
  const size_t windowBytes_;
  // Pushes that have ended, and those that were stored: the final push waits
  // on them. endedMu_ is taken alone, after a push has left the file lock.
  std::mutex endedMu_;
  std::condition_variable pushEnded_;
  uint64_t pushesEnded_ = 0;
  uint64_t pushesStored_ = 0;
};

}  // namespace vorncli::filesys
