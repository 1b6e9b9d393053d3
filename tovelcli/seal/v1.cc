// The first content format: AES-256-GCM with the nonce fixed to the content
// key's first 12 bytes for names and blocks, extended attributes in the
// clear. Kept bit for bit: existing accounts and peers speak it.
#include "tovelcli/seal/formats.h"

namespace tovelcli::seal {
namespace {

namespace crypt = tovel::crypt;

// EncryptTo / DecryptTo with the output trimmed to the exact size: g++ 12's
// std::string::resize_and_overwrite may leave a longer string behind.
Result<void> SealBytes(std::string_view plain, const crypt::Key& key, std::string& out) {
  if (auto r = crypt::EncryptTo(crypt::AsBytes(plain), key, out); !r) return r;
  out.resize(plain.size() + crypt::kTagSize);
  return {};
}

Result<void> OpenBytes(std::string_view sealed, const crypt::Key& key, std::string& out) {
  if (auto r = crypt::DecryptTo(crypt::AsBytes(sealed), key, out); !r) return r;
  out.resize(sealed.size() - crypt::kTagSize);
  return {};
}

class V1 final : public ContentFormat {
 public:
  explicit V1(const crypt::Key& key) : key_(key) {}
  Format Id() const override { return Format::V1; }

  Result<std::string> SealName(std::string_view name) const override {
    std::string sealed;
    if (auto r = SealBytes(name, key_, sealed); !r) return std::unexpected(r.error());
    return crypt::Base64UrlEncode(crypt::AsBytes(sealed));
  }
  Result<std::string> OpenName(std::string_view text) const override {
    auto raw = crypt::Base64UrlDecode(text);
    if (!raw) return std::unexpected(raw.error());
    std::string plain;
    std::string_view sealed(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (auto r = OpenBytes(sealed, key_, plain); !r) return std::unexpected(r.error());
    return plain;
  }

  Result<void> SealBlock(uint64_t, uint64_t, std::string_view plain, std::string& out) const override {
    return SealBytes(plain, key_, out);
  }
  Result<void> OpenBlock(uint64_t, uint64_t, std::string_view sealed, std::string& out) const override {
    return OpenBytes(sealed, key_, out);
  }

  bool SealsXattrs() const override { return false; }
  Result<std::string> SealXattrName(std::string_view name) const override { return std::string(name); }
  Result<std::string> OpenXattrName(std::string_view sealed) const override { return std::string(sealed); }
  Result<std::string> SealXattrValue(uint64_t, std::string_view, std::string_view value) const override {
    return std::string(value);
  }
  Result<std::string> OpenXattrValue(uint64_t, std::string_view, std::string_view sealed) const override {
    return std::string(sealed);
  }

 private:
  const crypt::Key key_;
};

}  // namespace

std::unique_ptr<ContentFormat> MakeV1(const crypt::Key& contentKey) { return std::make_unique<V1>(contentKey); }

}  // namespace tovelcli::seal
