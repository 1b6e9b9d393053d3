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
