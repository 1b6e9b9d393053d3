// Fixed cryptographic operations: no other module chooses algorithms, sizes
// or parameters. All functions are stateless and safe to call from any thread.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovellib/error.h"

namespace tovel::crypt {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Key = std::array<uint8_t, 32>;  // AES-256 content key or password hash

inline ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

constexpr size_t kTagSize = 16;   // GCM tag appended to every ciphertext
constexpr size_t kSigSize = 64;   // r||s, each 32 bytes big-endian

inline constexpr char kAuthFailed[] = "cipher: message authentication failed";

// ---- AES-256-GCM, nonce = the key's first 12 bytes, no additional data ----
// Deterministic on purpose: a name always encrypts to the same text.

Key NewEncryptionKey();  // from the secure random source; stops the program if it fails
Result<Bytes> Encrypt(ByteView plain, const Key& key);
Result<Bytes> Decrypt(ByteView cipher, const Key& key);
// Same as above, writing into a caller's string (avoids a copy on hot paths).
Result<void> EncryptTo(ByteView plain, const Key& key, std::string& out);
Result<void> DecryptTo(ByteView cipher, const Key& key, std::string& out);

// ---- AES-256-GCM with a fresh random 96-bit nonce and associated data ----
// Sealed layout: nonce (12) || ciphertext || tag (16). Every sealing draws a
// new nonce, so equal plaintexts give different sealed texts; the associated
// data binds a sealed text to its place (it must be given again to open it).

constexpr size_t kGcmNonceSize = 12;
constexpr size_t kRandomNonceOverhead = kGcmNonceSize + kTagSize;  // 28

Result<Bytes> SealRandomNonce(const Key& key, ByteView plain, ByteView ad);
// Refuses input shorter than nonce + tag, a wrong key, a changed byte and
// other associated data alike, with kAuthFailed and no plaintext.
Result<Bytes> OpenRandomNonce(const Key& key, ByteView sealed, ByteView ad);
// Same, writing into a caller's string (hot paths); `out` is empty on failure.
Result<void> SealRandomNonceTo(const Key& key, ByteView plain, ByteView ad, std::string& out);
Result<void> OpenRandomNonceTo(const Key& key, ByteView sealed, ByteView ad, std::string& out);

// ---- AES-SIV (RFC 5297): deterministic authenticated encryption ----
// Sealed layout as in the RFC: the 16-byte synthetic IV, then the ciphertext.
// The key size picks the variant: 64 bytes AES-256-SIV (two AES-256 keys, the
// MAC key first), 32 bytes AES-128-SIV; any other size is refused. An empty
// message is refused too: OpenSSL 3.0 cannot seal one (names never are).

using SivKey = std::array<uint8_t, 64>;
constexpr size_t kSivTagSize = 16;

// One associated-data component, or none when `ad` is empty.
Result<Bytes> SivSeal(ByteView key, ByteView plain, ByteView ad = {});
Result<Bytes> SivOpen(ByteView key, ByteView sealed, ByteView ad = {});
// Any number of associated-data components, each one S2V input (an empty
// component is refused: OpenSSL cannot take one).
Result<Bytes> SivSealParts(ByteView key, ByteView plain, std::span<const ByteView> ad);
Result<Bytes> SivOpenParts(ByteView key, ByteView sealed, std::span<const ByteView> ad);

// ---- HKDF-SHA256 (RFC 5869) ----
// `length` bytes (at most 255 * 32) from `key` under the label `info`. An
// empty salt means none: HKDF then uses 32 zero bytes, as the RFC says.
Result<Bytes> HkdfSha256(ByteView key, ByteView info, size_t length, ByteView salt = {});

// ---- HMAC-SHA256 (RFC 2104) ----
Result<std::array<uint8_t, 32>> HmacSha256(ByteView key, ByteView data);

// ---- scrypt (RFC 7914) ----
struct ScryptParams {
  uint64_t n = 0;  // CPU/memory cost, a power of two above 1
  uint32_t r = 0;  // block size
  uint32_t p = 0;  // parallelism
  bool operator==(const ScryptParams&) const = default;
};
// Memory scrypt needs for `params`: 128 * r * (n + p) bytes, near enough.
uint64_t ScryptMemory(const ScryptParams& params);
// Refuses parameters that need more than 1 GiB, so values read from a file
// can never make the process allocate without bound.
Result<Bytes> Scrypt(ByteView password, ByteView salt, const ScryptParams& params, size_t length);

// ---- Keys (RAII over EVP_PKEY) ----
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

enum class KeyType { Rsa, Ec };

Result<PKey> NewRsaKey();      // 2048-bit modulus, two primes, e = 65537
Result<PKey> NewSigningKey();  // ECDSA on NIST P-256

// X.509 SubjectPublicKeyInfo DER and PKCS #8 DER. Parsing refuses a key of
// another algorithm than expected (and, for EC, another curve than P-256).
Result<Bytes> MarshalPKIXPublicKey(const EVP_PKEY* key);
Result<PKey> ParsePKIXPublicKey(ByteView der, KeyType expected);
Result<Bytes> MarshalPKCS8PrivateKey(const EVP_PKEY* key);
Result<PKey> ParsePKCS8PrivateKey(ByteView der, KeyType expected);

// ---- RSA-OAEP with SHA-256 (hash and MGF1) and a caller-given label ----
Result<Bytes> EncryptOAEP(const EVP_PKEY* pub, ByteView data, ByteView label);
Result<Bytes> DecryptOAEP(const EVP_PKEY* priv, ByteView cipher, ByteView label);

// ---- ECDSA P-256 over SHA-256, signatures as 64 bytes r||s ----
Result<Bytes> Sign(ByteView data, const EVP_PKEY* priv);
bool Verify(ByteView data, ByteView sig, const EVP_PKEY* pub);

// ---- Digests and random ----
std::array<uint8_t, 32> Sha256(ByteView data);
Result<void> RandomBytes(std::span<uint8_t> out);

// ---- Text encodings ----
std::string Base64UrlEncode(ByteView data);        // RFC 4648 section 5, no padding
Result<Bytes> Base64UrlDecode(std::string_view text);  // refuses padding and other alphabets
std::string HexEncode(ByteView data);              // lower case
Result<Bytes> HexDecode(std::string_view text);    // either case; odd length is an error

// ---- bcrypt over a byte string (zero bytes allowed), "$2a$" text of 60 chars ----
Result<std::string> BcryptGenerate(ByteView password, int cost);
// Constant-time comparison; an error for a mismatch or a malformed hash text.
Result<void> BcryptCompare(std::string_view hash, ByteView password);

}  // namespace tovel::crypt
