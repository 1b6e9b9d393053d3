// HKDF-SHA256 (RFC 5869) through OpenSSL's EVP_KDF "HKDF", and the HMAC it
// is built on through EVP_MAC.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/openssl_error.h"

namespace tovel::crypt {
namespace {

struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter>;

constexpr size_t kMaxOutput = 255 * 32;  // RFC 5869: at most 255 hash lengths

// OSSL_PARAM wants non-const pointers although it only reads them here.
OSSL_PARAM OctetParam(const char* name, ByteView bytes) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

Result<Bytes> HkdfSha256(ByteView key, ByteView info, size_t length, ByteView salt) {
  if (length == 0 || length > kMaxOutput) return Fail("hkdf: output length must be 1 to 8160 bytes");
  if (key.empty()) return Fail("hkdf: empty key");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
  EVP_KDF_free(kdf);  // the context holds its own reference
  if (!ctx) return SslFail("hkdf: set-up failed");

  char digest[] = "SHA2-256";
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OctetParam(OSSL_KDF_PARAM_KEY, key);
  // Unset salt and info are HKDF's own defaults (zero salt, empty info).
  if (!salt.empty()) params[n++] = OctetParam(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = OctetParam(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();

  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return SslFail("hkdf: derivation failed");
  return out;
}

Result<std::array<uint8_t, 32>> HmacSha256(ByteView key, ByteView data) {
  std::array<uint8_t, 32> out{};
  size_t outLen = 0;
  char digest[] = "SHA2-256";
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), data.data(), data.size(),
                 out.data(), out.size(), &outLen) ||
      outLen != out.size())
    return SslFail("hmac: failed");
  return out;
}

}  // namespace tovel::crypt
