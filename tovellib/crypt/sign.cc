// ECDSA on P-256 over SHA-256. Signatures travel as 64 bytes: r then s, each
// big-endian and left-padded with zeros to the curve's 32-byte size.
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <algorithm>
#include <cstring>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/openssl_error.h"
#include "tovellib/crypt/pkey_ctx.h"

namespace tovel::crypt {
namespace {

constexpr size_t kScalarSize = kSigSize / 2;  // 256-bit field prime / 8

// The order n of the P-256 group, big-endian.
constexpr uint8_t kP256Order[kScalarSize] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// A signature scalar must lie in [1, n-1].
bool InScalarRange(const uint8_t* v) {
  // Zero needs its own check, as it would pass the comparison with the order below.
  const bool zero = std::all_of(v, v + kScalarSize, [](uint8_t b) { return b == 0; });
  // Both numbers are big-endian and equally long, so byte order is numeric order. A strict "less
  // than" also refuses n itself.
  return !zero && std::memcmp(v, kP256Order, kScalarSize) < 0;
}

}  // namespace

// Accepts by algorithm first, then by curve name, so an RSA key or an EC key on P-384 gives false.
// A null key gives false too, which spares Sign and Verify a check of their own.
bool IsP256Key(const EVP_PKEY* key) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "EC")) return false;
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return false;
  return std::string_view(name, len) == "prime256v1";
}

Result<PKey> NewSigningKey() {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "prime256v1") != 1) {
    return SslFail("crypto/ecdsa: key generation set-up failed");
  }
  // Must start as null: EVP_PKEY_generate then allocates the key, and the returned PKey takes
  // ownership.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) != 1) return SslFail("crypto/ecdsa: key generation failed");
  return PKey(key);
}

// OpenSSL produces a DER signature, whose length varies with the values of r and s. It is parsed
// again here and each scalar is written out at a fixed width, so the result has kSigSize bytes
// whatever the values.
Result<Bytes> Sign(ByteView data, const EVP_PKEY* priv) {
  if (!IsP256Key(priv)) return Fail("crypto/ecdsa: not a p-256 key");
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA2-256", nullptr, nullptr, const_cast<EVP_PKEY*>(priv),
                                   nullptr) != 1) {
    return SslFail("crypto/ecdsa: signing set-up failed");
  }
  // The call without a buffer gives an upper bound for the size. The second call sets der_len to
  // the length really written, which is the one the parser must be given.
  size_t der_len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &der_len, data.data(), data.size()) != 1) {
    return SslFail("crypto/ecdsa: signing failed");
  }
  Bytes der(der_len);
  if (EVP_DigestSign(md.get(), der.data(), &der_len, data.data(), data.size()) != 1) {
    return SslFail("crypto/ecdsa: signing failed");
  }
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return SslFail("crypto/ecdsa: signing failed");
  // r and s are borrowed from sig and must not be freed here.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  Bytes out(kSigSize);
  if (BN_bn2binpad(r, out.data(), kScalarSize) != kScalarSize ||
      BN_bn2binpad(s, out.data() + kScalarSize, kScalarSize) != kScalarSize) {
    return SslFail("crypto/ecdsa: signing failed");
  }
  return out;
}

// Reverses the conversion in Sign: the two halves become numbers, then DER, which is what
// EVP_DigestVerify expects. Malformed input, a wrong key and an OpenSSL failure all return false,
// and the OpenSSL failures clear the error queue so that no stale entry shows up in a later
// report.
bool Verify(ByteView data, ByteView sig, const EVP_PKEY* pub) {
  // The length check comes first because the code below reads 64 bytes through the raw pointer.
  if (sig.size() != kSigSize || !IsP256Key(pub)) return false;
  if (!InScalarRange(sig.data()) || !InScalarRange(sig.data() + kScalarSize)) return false;
  EcdsaSig parsed(ECDSA_SIG_new());
  Bn r(BN_bin2bn(sig.data(), kScalarSize, nullptr));
  Bn s(BN_bin2bn(sig.data() + kScalarSize, kScalarSize, nullptr));
  // ECDSA_SIG_set0 takes ownership only when it succeeds. Until then r and s stay with their smart
  // pointers, which free them on the failure path.
  if (!parsed || !r || !s || ECDSA_SIG_set0(parsed.get(), r.get(), s.get()) != 1) {
    ClearSslErrors();
    return false;
  }
  r.release();  // owned by `parsed` now
  s.release();
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(parsed.get(), &der);
  if (der_len <= 0) {
    ClearSslErrors();
    return false;
  }
  MdCtx md(EVP_MD_CTX_new());
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors, so
  // only exactly 1 counts as valid.
  const bool ok = md &&
                  EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA2-256", nullptr, nullptr,
                                          const_cast<EVP_PKEY*>(pub), nullptr) == 1 &&
                  EVP_DigestVerify(md.get(), der, static_cast<size_t>(der_len), data.data(), data.size()) == 1;
  OPENSSL_free(der);
  if (!ok) ClearSslErrors();
  return ok;
}

}  // namespace tovel::crypt
