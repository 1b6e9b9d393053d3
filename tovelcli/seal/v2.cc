// The second content format: random-nonce AES-256-GCM blocks and values bound
// to their place, AES-256-SIV names, all under keys derived from the content
// key (see format.h for the layout).
#include <algorithm>
#include <array>

#include "tovelcli/seal/formats.h"

namespace tovelcli::seal {
namespace {

namespace crypt = tovel::crypt;

// A distinct label per purpose gives three unrelated keys from one content key. Changing a label
// changes its key, and data already sealed under the old one no longer opens.
constexpr char kBlockLabel[] = "vorn v2 block key";
constexpr char kNameLabel[] = "vorn v2 name key";
constexpr char kValueLabel[] = "vorn v2 xattr value key";
// Associated data that keeps attribute names apart from file names, as both are sealed under the
// same name key.
constexpr char kXattrNameAd[] = "xattr";

// Fills exactly 8 bytes from the last to the first: 0x0102 ends up as six zero bytes, then 1, then
// 2.
void PutBigEndian(uint64_t v, uint8_t* out) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

// Both numbers have a fixed width, so different places give different data. For inode 3, block 4,
// byte 7 is 3, byte 15 is 4 and the rest are zero.
std::array<uint8_t, 16> BlockAd(uint64_t inode, uint64_t index) {
  std::array<uint8_t, 16> ad;
  PutBigEndian(inode, ad.data());
  PutBigEndian(index, ad.data() + 8);
  return ad;
}

// The fixed-width inode comes first and the name takes the rest, so no separator is needed: inode
// 3 with "user.tag" gives 16 bytes, an empty name 8.
crypt::Bytes ValueAd(uint64_t inode, std::string_view name) {
  crypt::Bytes ad(8 + name.size());
  PutBigEndian(inode, ad.data());
  std::copy(name.begin(), name.end(), ad.begin() + 8);
  return ad;
}

std::string Text(const crypt::Bytes& b) { return std::string(b.begin(), b.end()); }

Result<crypt::Bytes> Derive(const crypt::Key& contentKey, std::string_view label, size_t length) {
  return crypt::HkdfSha256(contentKey, crypt::AsBytes(label), length);
}

// The keys are set at construction and stay constant, and the methods keep no other state.
class V2 final : public ContentFormat {
 public:
  V2(const crypt::Key& block, const crypt::SivKey& name, const crypt::Key& value)
      : blockKey_(block), nameKey_(name), valueKey_(value) {}
  Format Id() const override { return Format::V2; }

  Result<std::string> SealName(std::string_view name) const override { return sealName(name, {}); }
  Result<std::string> OpenName(std::string_view text) const override { return openName(text, {}); }

  // Each call draws a new nonce, so sealing the same block twice gives different bytes. Opening
  // needs the same inode and index.
  Result<void> SealBlock(uint64_t inode, uint64_t index, std::string_view plain, std::string& out) const override {
    auto ad = BlockAd(inode, index);
    return crypt::SealRandomNonceTo(blockKey_, crypt::AsBytes(plain), ad, out);
  }
  Result<void> OpenBlock(uint64_t inode, uint64_t index, std::string_view sealed, std::string& out) const override {
    auto ad = BlockAd(inode, index);
    return crypt::OpenRandomNonceTo(blockKey_, crypt::AsBytes(sealed), ad, out);
  }

  bool SealsXattrs() const override { return true; }
  Result<std::string> SealXattrName(std::string_view name) const override {
    return sealName(name, crypt::AsBytes(kXattrNameAd));
  }
  Result<std::string> OpenXattrName(std::string_view text) const override {
    return openName(text, crypt::AsBytes(kXattrNameAd));
  }
  // The value opens only with the inode and the exact name given here, so a copy under another
  // file or attribute is refused.
  Result<std::string> SealXattrValue(uint64_t inode, std::string_view name, std::string_view value) const override {
    auto sealed = crypt::SealRandomNonce(valueKey_, crypt::AsBytes(value), ValueAd(inode, name));
    if (!sealed) return std::unexpected(sealed.error());
    return Text(*sealed);
  }
  Result<std::string> OpenXattrValue(uint64_t inode, std::string_view name, std::string_view sealed) const override {
    auto plain = crypt::OpenRandomNonce(valueKey_, crypt::AsBytes(sealed), ValueAd(inode, name));
    if (!plain) return std::unexpected(plain.error());
    return Text(*plain);
  }

 private:
  // SIV takes no random nonce, so equal names give equal text and can be looked up. The URL-safe
  // alphabet has no "/", so the result stays one path component.
  Result<std::string> sealName(std::string_view name, crypt::ByteView ad) const {
    auto sealed = crypt::SivSeal(nameKey_, crypt::AsBytes(name), ad);
    if (!sealed) return std::unexpected(sealed.error());
    return crypt::Base64UrlEncode(*sealed);
  }
  // Fails either on text that is not base64url or on a name sealed under another key or with
  // different associated data.
  Result<std::string> openName(std::string_view text, crypt::ByteView ad) const {
    auto raw = crypt::Base64UrlDecode(text);
    if (!raw) return std::unexpected(raw.error());
    auto plain = crypt::SivOpen(nameKey_, *raw, ad);
    if (!plain) return std::unexpected(plain.error());
    return Text(*plain);
  }

  const crypt::Key blockKey_;
  const crypt::SivKey nameKey_;
  const crypt::Key valueKey_;
};

}  // namespace

Result<std::unique_ptr<ContentFormat>> MakeV2(const crypt::Key& contentKey) {
  auto block = Derive(contentKey, kBlockLabel, sizeof(crypt::Key));
  auto name = Derive(contentKey, kNameLabel, sizeof(crypt::SivKey));
  auto value = Derive(contentKey, kValueLabel, sizeof(crypt::Key));
  // All three derivations have run by now; the first that failed, in this order, supplies the
  // error.
  for (auto* r : {&block, &name, &value})
    if (!*r) return std::unexpected(r->error());
  crypt::Key b, v;
  crypt::SivKey n;
  // The lengths requested above are the sizes of these arrays, so each copy fills its key exactly.
  std::copy(block->begin(), block->end(), b.begin());
  std::copy(name->begin(), name->end(), n.begin());
  std::copy(value->begin(), value->end(), v.begin());
  return std::unique_ptr<ContentFormat>(std::make_unique<V2>(b, n, v));
}

}  // namespace tovelcli::seal
