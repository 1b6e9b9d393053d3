/*
 * Puts a memory of names in front of another content format. A name call looks its text up in the
 * cache for that direction and kind, and asks the inner format only on a miss; blocks and
 * attribute values are handed on without a look-up. Each cache has its own lock, which is not held
 * while a name is computed.
 */
#include "tovelcli/seal/name_cache.h"

namespace tovelcli::seal {

bool NameCache::Find(const std::string& key, std::string& out) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  // Copied under the lock, since an Add on another thread may clear the map as soon as it is
  // released.
  out = it->second;
  return true;
}

void NameCache::Add(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  // With capacity 2 and "a" and "b" held, adding "c" drops both and leaves "c" alone. This needs
  // no record of use, at the price of computing the dropped names again.
  if (map_.size() >= capacity_) map_.clear();
  map_.insert_or_assign(std::move(key), std::move(value));
}

namespace {

class Remembering final : public ContentFormat {
 public:
  Remembering(std::unique_ptr<ContentFormat> inner, size_t capacity)
      : inner_(std::move(inner)), sealed_(capacity), opened_(capacity), xsealed_(capacity), xopened_(capacity) {}

  Format Id() const override { return inner_->Id(); }
  Result<std::string> SealName(std::string_view name) const override {
    return through(sealed_, name, [&] { return inner_->SealName(name); });
  }
  Result<std::string> OpenName(std::string_view text) const override {
    return through(opened_, text, [&] { return inner_->OpenName(text); });
  }
  Result<void> SealBlock(uint64_t inode, uint64_t index, std::string_view plain, std::string& out) const override {
    return inner_->SealBlock(inode, index, plain, out);
  }
  Result<void> OpenBlock(uint64_t inode, uint64_t index, std::string_view sealed, std::string& out) const override {
    return inner_->OpenBlock(inode, index, sealed, out);
  }
  bool SealsXattrs() const override { return inner_->SealsXattrs(); }
  Result<std::string> SealXattrName(std::string_view name) const override {
    return through(xsealed_, name, [&] { return inner_->SealXattrName(name); });
  }
  Result<std::string> OpenXattrName(std::string_view text) const override {
    return through(xopened_, text, [&] { return inner_->OpenXattrName(text); });
  }
  Result<std::string> SealXattrValue(uint64_t inode, std::string_view name, std::string_view value) const override {
    return inner_->SealXattrValue(inode, name, value);
  }
  Result<std::string> OpenXattrValue(uint64_t inode, std::string_view name, std::string_view sealed) const override {
    return inner_->OpenXattrValue(inode, name, sealed);
  }

 private:
  // Only what succeeded is remembered: a failure is computed (and refused) again.
  template <class Fn>
  static Result<std::string> through(NameCache& cache, std::string_view in, Fn compute) {
    // An owned copy, because the view's text need not outlive the call and the key may stay in the
    // map.
    std::string key(in), out;
    if (cache.Find(key, out)) return out;
    // Runs without the lock, so two threads missing the same name may both compute it. The results
    // agree, and insert_or_assign lets the second replace the first.
    auto r = compute();
    if (r) cache.Add(std::move(key), *r);
    return r;
  }

  const std::unique_ptr<ContentFormat> inner_;
  // Mutable because the interface's methods are const. One shared map would mix up the same text
  // sealed as a file name and as an attribute name, or a sealed text with a plain one.
  mutable NameCache sealed_, opened_, xsealed_, xopened_;
};

}  // namespace

std::unique_ptr<ContentFormat> RememberNames(std::unique_ptr<ContentFormat> inner, size_t capacity) {
  return std::make_unique<Remembering>(std::move(inner), capacity);
}

}  // namespace tovelcli::seal
