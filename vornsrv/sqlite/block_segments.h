// Block data kept outside the database so that each block is written to the
// disk once: per file, append-only segment files in a directory beside the
// database ("<db>.blocks/<segment id>"). The database indexes every block
// (segment, position, length) and records every segment's committed size
// and dead bytes, in the same transaction as the rest of a change.
//
// Crash safety comes from the order: a change appends its blocks past the
// segment's committed size first and commits the index after, so a crash
// leaves at most bytes that nothing refers to (cut by Recover; the next
// append overwrites them anyway). A segment file is removed only after the
// commit that dropped its row is on disk.
//
// This file does the file work only; the SQL lives with the store.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vornsrv {

// An errno value on failure.
template <class T = void>
using IoResult = std::expected<T, int>;

// A segment stops taking appends at this size.
constexpr uint64_t kSegmentMax = 8 << 20;

// The directory of segment files of one database.
class SegmentDir {
 public:
  explicit SegmentDir(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Path() const { return dir_; }
  std::string FileOf(uint64_t seg) const;

  // Creates the directory when it is missing.
  IoResult<> Make() const;
  // Makes the named segments' data durable, and the directory's entries.
  IoResult<> Sync(const std::set<uint64_t>& segs) const;
  IoResult<> SyncDir() const;
  // Flushes everything of the file system that holds the directory: what an
  // earlier process left in the page cache when it was killed.
  IoResult<> SyncAll() const;
  // Removes segment files; a missing one is not an error.
  void Remove(std::span<const uint64_t> segs) const;

  // The segments that have a file.
  IoResult<std::vector<uint64_t>> List() const;
  // Brings the files found in line with the committed sizes: files of
  // segments without a committed row are removed, bytes past the committed
  // size are cut.
  IoResult<> Recover(std::span<const uint64_t> found, const std::unordered_map<uint64_t, uint64_t>& committed) const;

 private:
  std::string dir_;
};

// The appends of one transaction. Unless Keep is called, the destructor
// gives every touched segment back its size from before (new files go).
class SegmentAppender {
 public:
  explicit SegmentAppender(const SegmentDir& dir) : dir_(dir) {}
  ~SegmentAppender();
  SegmentAppender(const SegmentAppender&) = delete;
  SegmentAppender& operator=(const SegmentAppender&) = delete;

  // Writes the pieces one after another at pos of the segment, whose
  // committed size is pos when it is first touched here.
  IoResult<> Append(uint64_t seg, uint64_t pos, std::span<const std::string_view> pieces);
  // Makes what was appended durable (before an index commit that must not
  // outlive its data, as a compaction's).
  IoResult<> SyncData();
  void Keep() { keep_ = true; }
  // The segments written to.
  std::set<uint64_t> Touched() const;

 private:
  IoResult<int> Open(uint64_t seg, uint64_t pos);

  struct File {
    int fd = -1;
    uint64_t before = 0;   // committed size when first touched
    bool created = false;  // the file was made here
  };
  const SegmentDir& dir_;
  std::map<uint64_t, File> touched_;
  bool keep_ = false;
};

// Reads block data from segment files, keeping each file open while it lives.
// Each file read takes up to window bytes, so that the blocks of a run
// written together come with one call.
class SegmentReader {
 public:
  explicit SegmentReader(const SegmentDir& dir, size_t window = 0) : dir_(dir), window_(window) {}
  ~SegmentReader();
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  // The len bytes at pos of the segment; valid until the next call. EIO when
  // the file is shorter.
  IoResult<std::string_view> Read(uint64_t seg, uint64_t pos, uint32_t len);

 private:
  const SegmentDir& dir_;
  size_t window_;
  std::unordered_map<uint64_t, int> fds_;
  std::string buf_;  // bytes from bufPos_ of segment bufSeg_
  uint64_t bufSeg_ = 0, bufPos_ = 0;
};

}  // namespace vornsrv
