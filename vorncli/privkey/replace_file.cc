#include "vorncli/privkey/replace_file.h"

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<tovel::Error> Errno(const char* what, const std::string& path) {
  return Fail(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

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

std::string ReplacementPath(const std::string& path) { return WithSuffix(path, ".new"); }

void RemoveWithJournal(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink(WithSuffix(path, "-journal").c_str());
}

tovel::Result<void> CreatePrivateFile(const std::string& path) {
  RemoveWithJournal(path);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Errno("create", path);
  // The umask can only have taken bits away; make it exactly owner read/write.
  if (::fchmod(fd.get(), 0600) != 0) return Errno("chmod", path);
  return {};
}

tovel::Result<void> ReplaceDurably(const std::string& from, const std::string& to) {
  if (auto r = Sync(from, O_RDONLY); !r) return r;
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno("rename", from);
  const std::filesystem::path dir = std::filesystem::path(to).parent_path();
  return Sync(dir.empty() ? std::string(".") : dir.string(), O_RDONLY | O_DIRECTORY);
}

}  // namespace vorncli::privkey
