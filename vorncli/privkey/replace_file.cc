/*
 * Puts new file content in place by way of a second file in the same directory, which is synced
 * and then renamed over the old one. A caller that fills the file itself, as SQLite does, takes
 * ReplacementPath, CreatePrivateFile and, once the content is complete and closed, ReplaceDurably;
 * WritePrivateFileDurably does the whole sequence for content held in memory. ReadSmallFile is the
 * bounded reader beside them.
 */
#include "vorncli/privkey/replace_file.h"
#include "tovellib/errno_error.h"
#include "tovellib/unique_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vorncli::privkey {
namespace {

using tovel::Fail;

using Fd = tovel::UniqueFd;

// No error number is passed in, so call this directly after the failed call, before anything else
// can change errno.
std::unexpected<tovel::Error> Errno(const char* what, const std::string& path) {
  return tovel::FailErrno(fmt::format("{} {}", what, path));
}

// fsync acts on the file, not on the descriptor, so a fresh read-only one also flushes what was
// written through others.
tovel::Result<void> Sync(const std::string& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) return Errno("open", path);
  if (::fsync(fd.get()) != 0) return Errno("fsync", path);
  return {};
}

}  // namespace

namespace {
// Appends in place: g++ 12 warns falsely about operator+ on strings here.
std::string WithSuffix(const std::string& path, const char* suffix) {
  std::string out = path;
  out.append(suffix);
  return out;
}
}  // namespace

// The name is fixed ("vorn.key" gives "vorn.key.new"), so a later attempt finds and clears the
// remains of an earlier one.
std::string ReplacementPath(const std::string& path) { return WithSuffix(path, ".new"); }

// The journal must go too: SQLite would take a leftover one for an unfinished transaction of the
// next database under this name and roll it back into that file.
void RemoveWithJournal(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink(WithSuffix(path, "-journal").c_str());
}

tovel::Result<void> CreatePrivateFile(const std::string& path) {
  RemoveWithJournal(path);
  // O_EXCL fails if the name is taken again after the removal, even by a symlink, so the
  // descriptor is that of a new file.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Errno("create", path);
  // The umask can only have taken bits away; make it exactly owner read/write.
  if (::fchmod(fd.get(), 0600) != 0) return Errno("chmod", path);
  return {};
}

tovel::Result<void> ReplaceDurably(const std::string& from, const std::string& to) {
  // The content must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing data.
  if (auto r = Sync(from, O_RDONLY); !r) return r;
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno("rename", from);
  // A bare name such as "vorn.key" has an empty parent path, which stands for the current
  // directory.
  const std::filesystem::path dir = std::filesystem::path(to).parent_path();
  return Sync(dir.empty() ? std::string(".") : dir.string(), O_RDONLY | O_DIRECTORY);
}

tovel::Result<void> WritePrivateFileDurably(const std::string& path, std::string_view content) {
  // A name of its own beside the file: nothing already there is touched.
  std::string next = WithSuffix(path, ".XXXXXX");
  // mkostemp writes the chosen name into `next`, which the steps below then use.
  Fd fd(::mkostemp(next.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) return Errno("create", next);
  auto written = [&]() -> tovel::Result<void> {
    if (::fchmod(fd.get(), 0600) != 0) return Errno("chmod", next);
    // One write may take only part: of 10 bytes it may take 4, and the loop goes on with the other
    // 6.
    while (!content.empty()) {
      ssize_t n = ::write(fd.get(), content.data(), content.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno("write", next);
      content.remove_prefix(static_cast<size_t>(n));
    }
    return ReplaceDurably(next, path);
  }();
  // After the rename `next` no longer exists, and there is nothing to remove.
  if (!written && std::filesystem::exists(next)) ::unlink(next.c_str());
  return written;
}

tovel::Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Errno("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errno("stat", path);
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", path));
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read", path);
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    // The limit itself is allowed: with maxBytes 1000, a file of 1000 bytes is returned at the
    // next, empty read, while one of 1001 gives nothing. Memory use stays within maxBytes plus one
    // buffer.
    if (text.size() > maxBytes) return std::optional<std::string>{};
  }
}

}  // namespace vorncli::privkey
