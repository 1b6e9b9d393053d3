// A content format whose names are remembered: sealing a name with AES-SIV
// costs several microseconds, and the same components (a file's directories)
// are sealed again on every call that names a path. Names seal
// deterministically and a name that opened once is authentic, so a remembered
// pair is as good as a new computation. Bounded: when full, it starts over.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tovelcli/seal/format.h"

namespace tovelcli::seal {

class NameCache {
 public:
  explicit NameCache(size_t capacity) : capacity_(capacity) {}
  // The remembered value, if any, into out.
  bool Find(const std::string& key, std::string& out) const;
  void Add(std::string key, std::string value);

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> map_;
};

// `inner` with its name sealing and opening remembered (file names and
// attribute names apart); blocks and values go straight through.
std::unique_ptr<ContentFormat> RememberNames(std::unique_ptr<ContentFormat> inner, size_t capacity = 8192);

}  // namespace tovelcli::seal
