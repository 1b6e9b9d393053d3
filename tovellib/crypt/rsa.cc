// RSA key generation and RSA-OAEP with SHA-256 as both the OAEP hash and the
// MGF1 hash, under a caller-given label.
#include <openssl/rsa.h>

#include <cstring>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/openssl_error.h"
#include "tovellib/crypt/pkey_ctx.h"

namespace tovel::crypt {
namespace {

constexpr int kRsaBits = 2048;
// The OAEP hash length, which sets how much of the key size is left for data.
constexpr size_t kSha256Size = 32;

// Sets OAEP padding, SHA-256 for both hashes, and a copy of the label.
bool SetOaep(EVP_PKEY_CTX* ctx, ByteView label) {
  // The context must already be initialised for encryption or decryption, since OpenSSL refuses
  // these settings before that. Both callers do so first.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA2-256", nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA2-256", nullptr) != 1) {
    return false;
  }
  // Leaving the label unset means the same to OAEP as an empty label.
  if (label.empty()) return true;
  // The context takes ownership of the label copy when the call succeeds.
  void* copy = OPENSSL_memdup(label.data(), label.size());
  if (copy == nullptr) return false;
  // The cast to int holds because both callers refuse labels longer than INT32_MAX.
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) != 1) {
    // A failed call leaves the copy with this function, so it must be freed here.
    OPENSSL_free(copy);
    return false;
  }
  return true;
}

}  // namespace

// Null gives false, so EncryptOAEP and DecryptOAEP report a missing key as "not an rsa key"
// without a check of their own.
bool IsRsaKey(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

Result<PKey> NewRsaKey() {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1) {
    return SslFail("crypto/rsa: key generation set-up failed");
  }
  // The public exponent is OpenSSL's default, 65537.
  EVP_PKEY* key = nullptr;
  // `key` starts as null, which makes OpenSSL allocate a new key; the PKey returned below then
  // owns it.
  if (EVP_PKEY_generate(ctx.get(), &key) != 1) return SslFail("crypto/rsa: key generation failed");
  return PKey(key);
}

Result<Bytes> EncryptOAEP(const EVP_PKEY* pub, ByteView data, ByteView label) {
  if (!IsRsaKey(pub)) return Fail("crypto/rsa: not an rsa key");
  if (label.size() > INT32_MAX) return Fail("crypto/rsa: label too long");
  const int key_size = EVP_PKEY_get_size(pub);
  // OAEP takes 2 * 32 + 2 = 66 bytes. With a 256-byte key, 190 bytes of data just fit (190 + 66 =
  // 256) and 191 do not. Adding on the left, not subtracting on the right, avoids wrap-around for
  // a key smaller than 66 bytes.
  if (key_size <= 0 || data.size() + 2 * kSha256Size + 2 > static_cast<size_t>(key_size)) {
    return Fail("crypto/rsa: message too long for RSA key size");
  }
  PKeyCtx ctx = ContextFor(pub);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !SetOaep(ctx.get(), label)) {
    return SslFail("crypto/rsa: encryption set-up failed");
  }
  size_t len = 0;
  // With a null output this only asks for the buffer size; nothing is encrypted yet.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return SslFail("crypto/rsa: encryption failed");
  }
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, data.data(), data.size()) != 1) {
    return SslFail("crypto/rsa: encryption failed");
  }
  out.resize(len);
  return out;
}

Result<Bytes> DecryptOAEP(const EVP_PKEY* priv, ByteView cipher, ByteView label) {
  if (!IsRsaKey(priv)) return Fail("crypto/rsa: not an rsa key");
  if (label.size() > INT32_MAX) return Fail("crypto/rsa: decryption error");
  PKeyCtx ctx = ContextFor(priv);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !SetOaep(ctx.get(), label)) {
    return SslFail("crypto/rsa: decryption set-up failed");
  }
  size_t len = 0;
  // Asks only for an upper bound, the key size, because the real length is known only once the
  // padding is removed.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, cipher.data(), cipher.size()) != 1) {
    return SslFail("crypto/rsa: decryption error");
  }
  Bytes out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, cipher.data(), cipher.size()) != 1) {
    // Wipes whatever the failed decryption may have written before the buffer is released.
    OPENSSL_cleanse(out.data(), out.size());
    return SslFail("crypto/rsa: decryption error");
  }
  // Cuts the buffer to the real length: a wrapped 32-byte key comes back as 32 bytes, not 256.
  out.resize(len);
  return out;
}

}  // namespace tovel::crypt
