// Which format a key file is in, checking the password against it, and
// opening its sealed private keys.
#include <fmt/format.h>

#include <string_view>

#include "vorncli/privkey/privkey.h"
#include "vorncli/privkey/records.h"
#include "vorncli/privkey/sealer.h"

namespace vorncli::privkey {
namespace {

namespace crypt = tovel::crypt;
using tovel::Fail;

// A value read from the file, fit for one line of an error: short and
// without control characters.
std::string OneLineExcerpt(std::string_view value) {
  std::string out;
  for (char c : value.substr(0, 16)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (value.size() > 16) out += "...";
  return out;
}

std::unexpected<tovel::Error> UnknownVersion(std::string_view value) {
  return Fail(fmt::format("key file version \"{}\" is not supported by this program", OneLineExcerpt(value)));
}

}  // namespace

Result<void> PrivKey::refuseUnknownVersion() const {
  // No key_values table (a new or foreign file) says nothing about a version.
  auto stmt = db_->Prepare("SELECT `value` FROM `key_values` WHERE `name` = ? LIMIT 1");
  if (!stmt) return {};
  stmt->Bind(1, kVersionRecord);
  auto row = stmt->Step();
  if (!row || !*row) return {};
  const std::string value = stmt->Text(0);
  if (value != kVersion2) return UnknownVersion(value);
  return {};
}

Result<int> PrivKey::Version() const {
  KeyValue kv{kVersionRecord, ""};
  if (auto found = GetKV(kv); !found) {
    if (found.error().msg == kRecordNotFound) return 1;
    return std::unexpected(found.error());
  }
  if (kv.Value == kVersion2) return 2;
  return UnknownVersion(kv.Value);
}

Result<void> PrivKey::Unlock(const Key& passHash) {
  auto version = Version();
  if (!version) return std::unexpected(version.error());
  if (*version == 1) {
    KeyValue kv{kBcryptVerifierRecord, ""};
    if (auto r = GetKV(kv); !r) return Fail(fmt::format("{}: {}", kBcryptVerifierRecord, r.error().msg));
    auto hash = crypt::HexDecode(kv.Value);
    if (!hash) return Fail(fmt::format("{}: {}", kBcryptVerifierRecord, hash.error().msg));
    std::string_view text(reinterpret_cast<const char*>(hash->data()), hash->size());
    // Any failure of the comparison, a malformed hash included, is a mismatch.
    if (!crypt::BcryptCompare(text, passHash)) return Fail(kWrongPassword);
    sealer_.reset();
    passHash_ = passHash;
    unlocked_ = 1;
    return {};
  }
  auto sealer = KeySealer::FromFile(*this, passHash);
  if (!sealer) return std::unexpected(sealer.error());
  sealer_ = std::make_unique<KeySealer>(std::move(*sealer));
  passHash_.fill(0);
  unlocked_ = 2;
  return {};
}

Result<Bytes> PrivKey::OpenPrivateKey(std::string_view name) const {
  if (unlocked_ == 0) return Fail("key file is locked");
  CryptoKey rec{std::string(name), {}, {}};
  if (auto r = GetKey(rec); !r) return Fail(fmt::format("{}: {}", name, r.error().msg));
  auto der = unlocked_ == 1 ? crypt::Decrypt(rec.PrivateKey, passHash_) : sealer_->Open(name, rec.PrivateKey);
  if (!der) return Fail(fmt::format("{}: {}", name, der.error().msg));
  return der;
}

}  // namespace vorncli::privkey
