// scrypt (RFC 7914) through OpenSSL's EVP_KDF "SCRYPT".
#include <openssl/core_names.h>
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

constexpr uint64_t kMaxMemory = uint64_t{1} << 30;
constexpr size_t kMaxOutput = size_t{1} << 20;

// The parameter holds just the pointer and the size, so the bytes must stay alive until the
// derivation has run. The cast is needed because OpenSSL's constructor takes a non-const pointer.
OSSL_PARAM OctetParam(const char* name, ByteView bytes) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

// OpenSSL's own account: 128 * r bytes per block, n + 2 blocks of scratch
// and p blocks of output, checked against its memory limit.
uint64_t ScryptMemory(const ScryptParams& params) {
  // Done in 128 bits because the product can outgrow 64: n = 2^63 with r = 2^32 - 1 comes to about
  // 2^102 bytes. Too large a result is capped, so the limit check in Scrypt still refuses it.
  const unsigned __int128 blocks = static_cast<unsigned __int128>(params.n) + params.p + 2;
  const unsigned __int128 bytes = blocks * 128u * params.r;
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

Result<Bytes> Scrypt(ByteView password, ByteView salt, const ScryptParams& params, size_t length) {
  // Clearing the lowest set bit leaves 0 for a power of two: 1024 & 1023 is 0, but 1000 & 999 is
  // 992. The test also gives 0 for n = 0 and n = 1, hence the separate lower bound.
  if (params.n < 2 || (params.n & (params.n - 1)) != 0) return Fail("scrypt: n must be a power of two above 1");
  if (params.r == 0 || params.p == 0) return Fail("scrypt: r and p must be positive");
  // With r = 8 and p = 1, n = 2^19 fits, while n = 2^20 needs (2^20 + 3) * 1024 bytes, just past
  // the limit.
  if (ScryptMemory(params) > kMaxMemory) return Fail("scrypt: parameters need more than 1 GiB");
  if (length == 0 || length > kMaxOutput) return Fail("scrypt: output length must be 1 byte to 1 MiB");
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf) : nullptr);
  EVP_KDF_free(kdf);  // the context holds its own reference
  if (!ctx) return SslFail("scrypt: set-up failed");

  // The list below stores the addresses of these locals, so they must live until EVP_KDF_derive
  // returns.
  uint64_t n = params.n;
  uint32_t r = params.r;
  uint32_t p = params.p;
  uint64_t maxmem = kMaxMemory + (uint64_t{1} << 20);  // our bound decides, with room for OpenSSL's rounding
  const OSSL_PARAM list[] = {
      OctetParam(OSSL_KDF_PARAM_PASSWORD, password),
      OctetParam(OSSL_KDF_PARAM_SALT, salt),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), list) != 1) return SslFail("scrypt: derivation failed");
  return out;
}

}  // namespace tovel::crypt
