/*
 * Keeps block data in files named by their segment's decimal id, and brings those files back to
 * the lengths that were committed. SegmentAppender writes at positions its caller gives and, if
 * destroyed without keep_ set, takes the writes back by cutting or deleting the files. Writing
 * does not sync: file contents and the directory's entries for new files are flushed by separate
 * calls. After an interrupted run, List and Recover drop what was written but not committed.
 * SegmentReader serves ranges through a read-ahead buffer.
 */
#include "vornsrv/sqlite/block_segments.h"
#include "tovellib/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>

#include "tovellib/log.h"

namespace vornsrv {
namespace {

using Fd = tovel::UniqueFd;

// For a segment fdatasync is enough, as it also flushes the file size needed to read the data
// back. The sync applies to the file, so a new descriptor covers writes made through others.
IoResult<> SyncPath(const std::string& path, bool dir) {
  Fd fd(::open(path.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_WRONLY) | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT && !dir ? IoResult<>{} : std::unexpected(errno);  // removed: nothing to keep
  if ((dir ? ::fsync(fd.get()) : ::fdatasync(fd.get())) != 0) return std::unexpected(errno);
  return {};
}

// The segment id a file name stands for; nothing for other names.
std::optional<uint64_t> SegmentOf(std::string_view name) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  // Only names that FileOf could produce for a nonzero id count: "12" gives 12, while "012",
  // "12a", "0" and numbers past 64 bits give nothing.
  if (ec != std::errc() || end != name.data() + name.size() || name.empty() || name[0] == '0') return std::nullopt;
  return id;
}

}  // namespace

std::string SegmentDir::FileOf(uint64_t seg) const { return dir_ + "/" + std::to_string(seg); }

IoResult<> SegmentDir::Make() const {
  // Makes the last path level only, so the parent must exist.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  return {};
}

IoResult<> SegmentDir::Sync(const std::set<uint64_t>& segs) const {
  for (uint64_t s : segs)
    if (auto r = SyncPath(FileOf(s), false); !r) return r;
  return {};
}

// Needed after a segment file is created: syncing the file alone does not guarantee that its name
// survives a crash.
IoResult<> SegmentDir::SyncDir() const { return SyncPath(dir_, true); }

// Flushes the whole file system that holds the directory, so unrelated writes there add to the
// time it takes.
IoResult<> SegmentDir::SyncAll() const {
  Fd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  if (::syncfs(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

void SegmentDir::Remove(std::span<const uint64_t> segs) const {
  for (uint64_t s : segs)
    if (::unlink(FileOf(s).c_str()) != 0 && errno != ENOENT)
      VLOG("storage: cannot remove segment {}: {}", s, std::strerror(errno));
}

IoResult<std::vector<uint64_t>> SegmentDir::List() const {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return std::unexpected(errno);
  std::vector<uint64_t> found;
  while (auto* e = ::readdir(d))
    if (auto s = SegmentOf(e->d_name)) found.push_back(*s);
  ::closedir(d);
  return found;
}

// Must not run while an appender works on these segments: its new files would be deleted and its
// uncommitted bytes cut off.
IoResult<> SegmentDir::Recover(std::span<const uint64_t> found,
                               const std::unordered_map<uint64_t, uint64_t>& committed) const {
  for (uint64_t s : found) {
    std::string file = FileOf(s);
    auto it = committed.find(s);
    if (it == committed.end()) {
      ::unlink(file.c_str());  // its row was never committed, or its removal was
      continue;
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // With 4096 bytes committed and 5000 in the file, the last 904 are cut. Missing bytes cannot
    // be restored here, so a shorter file is only logged.
    if (size > it->second) {
      if (::truncate(file.c_str(), static_cast<off_t>(it->second)) != 0) return std::unexpected(errno);
    } else if (size < it->second) {
      VLOG("storage: segment {} is shorter than committed ({} of {} bytes)", s, size, it->second);
    }
  }
  return {};
}

SegmentAppender::~SegmentAppender() {
  for (auto& [seg, f] : touched_) {
    if (!keep_) {
      if (f.created) {
        ::unlink(dir_.FileOf(seg).c_str());
      } else if (::ftruncate(f.fd, static_cast<off_t>(f.before)) != 0) {
        // The bytes stay unreferenced; the next append or Recover cuts them.
        VLOG("storage: cannot cut segment {}: {}", seg, std::strerror(errno));
      }
    }
    ::close(f.fd);
  }
}

IoResult<int> SegmentAppender::Open(uint64_t seg, uint64_t pos) {
  // Only the first append's position is kept as the length to cut back to: appends at 4096 and
  // then 5000 are both undone by cutting at 4096.
  if (auto it = touched_.find(seg); it != touched_.end()) return it->second.fd;
  std::string file = dir_.FileOf(seg);
  bool created = false;
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL ensures that created marks only files made here, because the destructor deletes
    // those. If the file appeared in the meantime, the open fails.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = true;
  }
  if (fd < 0) return std::unexpected(errno);
  touched_[seg] = File{fd, pos, created};
  return fd;
}

IoResult<> SegmentAppender::Append(uint64_t seg, uint64_t pos, std::span<const std::string_view> pieces) {
  auto fd = Open(seg, pos);
  if (!fd) return std::unexpected(fd.error());
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(pieces.size(), IOV_MAX));
  size_t next = 0;
  while (next < pieces.size()) {
    iov.clear();
    size_t total = 0;
    // One call takes at most IOV_MAX pieces; where that is 1024, 2500 pieces go out as 1024, 1024
    // and 452.
    for (; next < pieces.size() && iov.size() < IOV_MAX; ++next) {
      iov.push_back({const_cast<char*>(pieces[next].data()), pieces[next].size()});
      total += pieces[next].size();
    }
    // A short write (a full disk) is continued until it fails with its reason.
    size_t done = 0, first = 0;
    // A batch of empty pieces skips this loop, where a write of 0 bytes would be taken for a full
    // disk.
    while (done < total) {
      ssize_t n = ::pwritev(*fd, iov.data() + first, static_cast<int>(iov.size() - first), static_cast<off_t>(pos));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (n == 0) return std::unexpected(ENOSPC);
      done += n;
      pos += n;
      // Drops what was written from the front of the list. After 15 bytes of pieces sized 10 and
      // 20, the first is passed over and the second continues at its byte 5 with 15 left.
      for (size_t left = n; left > 0;) {
        if (left >= iov[first].iov_len) {
          left -= iov[first].iov_len;
          ++first;
        } else {
          iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
          iov[first].iov_len -= left;
          left = 0;
        }
      }
    }
  }
  return {};
}

IoResult<> SegmentAppender::SyncData() {
  for (auto& [seg, f] : touched_)
    if (::fdatasync(f.fd) != 0) return std::unexpected(errno);
  return {};
}

std::set<uint64_t> SegmentAppender::Touched() const {
  std::set<uint64_t> s;
  for (const auto& [seg, f] : touched_) s.insert(seg);
  return s;
}

SegmentReader::~SegmentReader() {
  for (auto& [seg, fd] : fds_) ::close(fd);
}

// The returned view points into buf_, so it holds only until a later Read refills the buffer or
// the reader is destroyed.
IoResult<std::string_view> SegmentReader::Read(uint64_t seg, uint64_t pos, uint32_t len) {
  if (len == 0) return std::string_view();
  // With 1000 bytes buffered from position 5000, a read of 200 at 5800 is served from memory, and
  // one of 201 goes to the file.
  if (seg == bufSeg_ && pos >= bufPos_ && pos - bufPos_ + len <= buf_.size())
    return std::string_view(buf_).substr(pos - bufPos_, len);
  auto it = fds_.find(seg);
  if (it == fds_.end()) {
    int fd = ::open(dir_.FileOf(seg).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    it = fds_.emplace(seg, fd).first;
  }
  // Bytes past len that the file holds come along (never uncommitted ones
  // that are served: only ranges the index names are asked for).
  bufSeg_ = 0;
  // With bufSeg_ at 0, a read that fails midway cannot leave the old position describing
  // overwritten bytes.
  buf_.resize(std::max<size_t>(len, window_));
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(it->second, buf_.data() + done, buf_.size() - done, static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);  // the index promises more than the file holds
    done += n;
  }
  // Trimmed to the bytes really read, as the file may end before the window does.
  buf_.resize(done);
  bufSeg_ = seg;
  bufPos_ = pos;
  return std::string_view(buf_).substr(0, len);
}

}  // namespace vornsrv
