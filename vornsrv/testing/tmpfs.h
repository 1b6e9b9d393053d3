// A small tmpfs mounted on a temporary directory for the life of the object
// (needs root; ok() is false where mounting is not allowed).
#pragma once

#include <cstdint>
#include <string>

namespace vornsrv::testing {

class Tmpfs {
 public:
  explicit Tmpfs(uint64_t bytes);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& path() const { return path_; }
  // Fills the file system with a file at path until it is full; answers the
  // bytes written.
  uint64_t Fill(const std::string& path) const;

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace vornsrv::testing
