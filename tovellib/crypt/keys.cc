// DER encodings of keys: X.509 SubjectPublicKeyInfo for public keys and
// unencrypted PKCS #8 PrivateKeyInfo for private keys, RSA or EC P-256.
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <climits>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/openssl_error.h"
#include "tovellib/crypt/pkey_ctx.h"

namespace tovel::crypt {
namespace {

struct Pkcs8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter>;

// Takes the key over by value, so a key of the wrong kind is freed on the error return and the
// caller gets only the message.
Result<PKey> CheckType(PKey key, KeyType expected, std::string_view what) {
  const bool ok = expected == KeyType::Rsa ? IsRsaKey(key.get()) : IsP256Key(key.get());
  if (!ok) {
    return Fail(fmt::format("x509: {} is not {}", what, expected == KeyType::Rsa ? "an rsa key" : "an ecdsa p-256 key"));
  }
  return key;
}

}  // namespace

Result<Bytes> MarshalPKIXPublicKey(const EVP_PKEY* key) {
  if (key == nullptr) return Fail("x509: no key to marshal");
  // With a null output i2d_PUBKEY only reports the encoded length, which sizes the buffer for the
  // second call.
  const int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) return SslFail("x509: cannot marshal public key");
  Bytes out(static_cast<size_t>(len));
  // The encoder moves the pointer it is given past the bytes it wrote, so it gets a copy of the
  // buffer's start.
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key, &p) != len) return SslFail("x509: cannot marshal public key");
  return out;
}

Result<PKey> ParsePKIXPublicKey(ByteView der, KeyType expected) {
  // The decoder takes its length as a long, so a larger size must be turned away before the cast.
  if (der.empty() || der.size() > LONG_MAX) return Fail("x509: malformed public key");
  const unsigned char* p = der.data();
  PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return SslFail("x509: malformed public key");
  // The decoder reads one structure, leaves p just after it and ignores what follows. Without this
  // comparison, a valid key with one extra byte would be accepted.
  if (p != der.data() + der.size()) return Fail("x509: trailing data after ASN.1 of public-key");
  return CheckType(std::move(key), expected, "public key");
}

Result<Bytes> MarshalPKCS8PrivateKey(const EVP_PKEY* key) {
  if (key == nullptr) return Fail("x509: no key to marshal");
  Pkcs8 info(EVP_PKEY2PKCS8(key));
  if (!info) return SslFail("x509: cannot marshal private key");
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (len <= 0) return SslFail("x509: cannot marshal private key");
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != len) {
    // By now the buffer may hold part of the private key, so it is wiped before its memory is
    // released.
    OPENSSL_cleanse(out.data(), out.size());
    return SslFail("x509: cannot marshal private key");
  }
  return out;
}

Result<PKey> ParsePKCS8PrivateKey(ByteView der, KeyType expected) {
  if (der.empty() || der.size() > LONG_MAX) return Fail("x509: malformed private key");
  const unsigned char* p = der.data();
  // Decoding takes two steps: this one reads only the PKCS #8 wrapper, and EVP_PKCS82PKEY below
  // decodes the algorithm's own key inside it. Either can fail on malformed input.
  Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return SslFail("x509: malformed private key");
  if (p != der.data() + der.size()) return Fail("x509: trailing data after ASN.1 of private key");
  PKey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return SslFail("x509: malformed private key");
  return CheckType(std::move(key), expected, "private key");
}

}  // namespace tovel::crypt
