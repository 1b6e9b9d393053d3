/*
 * Turns a password digest into the two keys of a v2 key file and seals or opens private key
 * records with one of them. New, FromParams and FromFile differ in where salt and parameters come
 * from, and all end in Derive, which checks the bounds, runs scrypt once and splits the result by
 * label. FromFile also compares the derived verifier with the stored one before it hands out a
 * sealer. KeyValues gives the records from which FromFile can repeat the derivation later.
 */
#include "vorncli/privkey/sealer.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <charconv>

#include "vorncli/privkey/records.h"

namespace vorncli::privkey {
namespace {

namespace crypt = tovel::crypt;
using tovel::Fail;

constexpr size_t kSaltSize = 16;
// The two labels are part of the file format: they make two unrelated keys out of one master, and
// with either changed, existing files would no longer open.
constexpr char kSealLabel[] = "vorn key file v2 seal";
constexpr char kVerifierLabel[] = "vorn key file v2 verifier";

// Bounds on what a key file may ask for: enough room for stronger settings,
// never a derivation that takes the machine's memory.
constexpr uint64_t kMinN = uint64_t{1} << 10;
constexpr uint64_t kMaxN = uint64_t{1} << 20;
constexpr uint32_t kMaxR = 32;
constexpr uint32_t kMaxP = 16;
// scrypt needs about 128 * n * r bytes, so the limits on n and r do not suffice alone: n = 2^20
// with r = 8 passes both but would take 1 GiB, and is refused here.
constexpr uint64_t kMaxMemory = uint64_t{256} << 20;

Result<void> CheckParams(const crypt::ScryptParams& p) {
  // n & (n - 1) is 0 just for powers of two, which scrypt requires: 32768 & 32767 is 0, 40000 &
  // 39999 is not. The single limits come first, so ScryptMemory is only asked about values within
  // them.
  if (p.n < kMinN || p.n > kMaxN || (p.n & (p.n - 1)) != 0 || p.r == 0 || p.r > kMaxR || p.p == 0 ||
      p.p > kMaxP || crypt::ScryptMemory(p) > kMaxMemory) {
    return Fail(fmt::format("key file: scrypt parameters n={} r={} p={} out of bounds", p.n, p.r, p.p));
  }
  return {};
}

// Puts the record's name before the error, as in "kdfN: record not found", since GetKV's own text
// may not say which one was meant.
Result<std::string> Value(const PrivKey& priv, const char* name) {
  KeyValue kv{name, ""};
  if (auto r = priv.GetKV(kv); !r) return Fail(fmt::format("{}: {}", name, r.error().msg));
  return kv.Value;
}

// Plain decimal digits only: what the writer writes.
template <class T>
Result<T> DecimalRecord(const PrivKey& priv, const char* name) {
  auto text = Value(priv, name);
  if (!text) return std::unexpected(text.error());
  T value{};
  const char* end = text->data() + text->size();
  // from_chars skips no blanks and takes no plus sign; a number too large for T comes back as an
  // error, such as 4294967296 for a uint32_t. Comparing ptr with end refuses trailing text, as in
  // "8x".
  auto [ptr, ec] = std::from_chars(text->data(), end, value, 10);
  if (text->empty() || ec != std::errc() || ptr != end) return Fail(fmt::format("{}: not a decimal number", name));
  return value;
}

Result<Key> DeriveKey(crypt::ByteView master, const char* label) {
  auto bytes = crypt::HkdfSha256(master, crypt::AsBytes(label), sizeof(Key));
  if (!bytes) return std::unexpected(bytes.error());
  Key key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // The key has been copied out, so the buffer is wiped before it is freed; the returned copy is
  // the caller's to wipe.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

}  // namespace

// Moving a sealer copies its fixed-size keys, so a moved-from one still holds them until this runs
// for it too.
KeySealer::~KeySealer() {
  OPENSSL_cleanse(sealKey_.data(), sealKey_.size());
  OPENSSL_cleanse(verifier_.data(), verifier_.size());
}

Result<KeySealer> KeySealer::Derive(const Key& passHash, const crypt::ScryptParams& params, Bytes salt) {
  // Comes before scrypt, so that parameters read from a damaged file cannot start an oversized
  // derivation.
  if (auto r = CheckParams(params); !r) return std::unexpected(r.error());
  auto master = crypt::Scrypt(passHash, salt, params, sizeof(Key));
  if (!master) return std::unexpected(master.error());
  auto seal = DeriveKey(*master, kSealLabel);
  auto verifier = DeriveKey(*master, kVerifierLabel);
  // The results of both derivations are looked at only after this, so the master key is wiped on
  // the error paths as well.
  OPENSSL_cleanse(master->data(), master->size());
  if (!seal) return std::unexpected(seal.error());
  if (!verifier) return std::unexpected(verifier.error());
  KeySealer sealer;
  sealer.params_ = params;
  sealer.salt_ = std::move(salt);
  sealer.sealKey_ = *seal;
  sealer.verifier_ = *verifier;
  OPENSSL_cleanse(seal->data(), seal->size());
  OPENSSL_cleanse(verifier->data(), verifier->size());
  return sealer;
}

Result<KeySealer> KeySealer::New(const Key& passHash, const crypt::ScryptParams& params) {
  Bytes salt(kSaltSize);
  if (auto r = crypt::RandomBytes(salt); !r) return std::unexpected(r.error());
  return Derive(passHash, params, std::move(salt));
}

Result<KeySealer> KeySealer::FromParams(const Key& passHash, const crypt::ScryptParams& params, Bytes salt) {
  // Derive takes a salt of any length, so the size has to be checked here.
  if (salt.size() != kSaltSize) return Fail(fmt::format("salt: want {} bytes", kSaltSize));
  return Derive(passHash, params, std::move(salt));
}

Result<KeySealer> KeySealer::FromFile(const PrivKey& priv, const Key& passHash) {
  auto kdf = Value(priv, kKdfRecord);
  if (!kdf) return std::unexpected(kdf.error());
  // The name comes from the file and may be of any length; the message quotes at most 32
  // characters.
  if (*kdf != kScrypt) return Fail(fmt::format("key file: unknown key derivation \"{}\"", kdf->substr(0, 32)));
  auto n = DecimalRecord<uint64_t>(priv, kKdfNRecord);
  auto r = DecimalRecord<uint32_t>(priv, kKdfRRecord);
  auto p = DecimalRecord<uint32_t>(priv, kKdfPRecord);
  if (!n) return std::unexpected(n.error());
  if (!r) return std::unexpected(r.error());
  if (!p) return std::unexpected(p.error());
  auto saltText = Value(priv, kKdfSaltRecord);
  if (!saltText) return std::unexpected(saltText.error());
  auto salt = crypt::HexDecode(*saltText);
  if (!salt || salt->size() != kSaltSize) {
    return Fail(fmt::format("{}: want {} bytes in hex", kKdfSaltRecord, kSaltSize));
  }
  auto verifierText = Value(priv, kVerifierRecord);
  if (!verifierText) return std::unexpected(verifierText.error());
  auto stored = crypt::HexDecode(*verifierText);
  // The size must be right before the comparison below, which reads sizeof(Key) bytes from both
  // sides.
  if (!stored || stored->size() != sizeof(Key)) {
    return Fail(fmt::format("{}: want {} bytes in hex", kVerifierRecord, sizeof(Key)));
  }
  auto sealer = Derive(passHash, {*n, *r, *p}, std::move(*salt));
  if (!sealer) return std::unexpected(sealer.error());
  // CRYPTO_memcmp takes the same time wherever the first difference lies. The message is passed on
  // without a prefix, so that callers can recognise it as kWrongPassword.
  if (CRYPTO_memcmp(stored->data(), sealer->verifier_.data(), sizeof(Key)) != 0) return Fail(kWrongPassword);
  return sealer;
}

Result<Bytes> KeySealer::Seal(std::string_view recordName, crypt::ByteView der) const {
  // The name is authenticated but not stored in the result: bytes sealed as "rsa-oaep" open under
  // that name alone, so renaming a record makes its key unreadable.
  return crypt::SealRandomNonce(sealKey_, der, crypt::AsBytes(recordName));
}

Result<Bytes> KeySealer::Open(std::string_view recordName, crypt::ByteView sealed) const {
  return crypt::OpenRandomNonce(sealKey_, sealed, crypt::AsBytes(recordName));
}

// The names and number format must stay in step with what FromFile reads. The sealing key is not
// among the records; it can only be derived again from passHash.
std::vector<KeyValue> KeySealer::KeyValues() const {
  return {
      {kVersionRecord, kVersion2},
      {kKdfRecord, kScrypt},
      {kKdfNRecord, std::to_string(params_.n)},
      {kKdfRRecord, std::to_string(params_.r)},
      {kKdfPRecord, std::to_string(params_.p)},
      {kKdfSaltRecord, crypt::HexEncode(salt_)},
      {kVerifierRecord, crypt::HexEncode(verifier_)},
  };
}

}  // namespace vorncli::privkey
