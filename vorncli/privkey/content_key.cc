/*
 * Reads the content key out of an unlocked key file, wraps one for storage, and swaps in another.
 * Reading goes through the RSA private key, which must open first and then unwraps the content key
 * record; wrapping needs the public half alone. Importing runs both ways: it reads the current
 * key, stores the new one wrapped, and reads that back.
 */
#include "vorncli/privkey/content_key.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "vorncli/privkey/records.h"

namespace vorncli::privkey {
namespace {

namespace crypt = tovel::crypt;
using tovel::Fail;

// The one label of the key check: every device and every version computes
// the same value from the same key.
constexpr char kKeyCheckLabel[] = "vorn content key check";

}  // namespace

Result<Key> ReadContentKey(const PrivKey& priv) {
  CryptoKey wrapped{kContentKeyRecord, {}, {}};
  if (auto r = priv.GetKey(wrapped); !r) return Fail(fmt::format("{}: {}", kContentKeyRecord, r.error().msg));
  auto der = priv.OpenPrivateKey(kRsaKeyRecord);
  if (!der) return std::unexpected(der.error());
  auto rsa = crypt::ParsePKCS8PrivateKey(*der, crypt::KeyType::Rsa);
  // Cleansed before the parse result is looked at, so the failing path leaves no plaintext DER
  // behind either.
  OPENSSL_cleanse(der->data(), der->size());
  if (!rsa) return Fail(fmt::format("{}: {}", kRsaKeyRecord, rsa.error().msg));
  auto plain = crypt::DecryptOAEP(rsa->get(), wrapped.PrivateKey, crypt::AsBytes(kContentKeyLabel));
  if (!plain) return Fail(fmt::format("{}: {}", kContentKeyRecord, plain.error().msg));
  // Key has a fixed size, so this check must come before the copy below, which would overrun it
  // with a longer plaintext.
  if (plain->size() != Key{}.size()) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return Fail(fmt::format("{}: content key has {} bytes, want 32", kContentKeyRecord, plain->size()));
  }
  Key key;
  std::copy(plain->begin(), plain->end(), key.begin());
  OPENSSL_cleanse(plain->data(), plain->size());
  return key;
}

Result<Bytes> WrapContentKey(const EVP_PKEY* rsaPublic, const Key& contentKey) {
  return crypt::EncryptOAEP(rsaPublic, {contentKey.data(), contentKey.size()}, crypt::AsBytes(kContentKeyLabel));
}

Result<bool> ImportContentKey(PrivKey& priv, const Key& contentKey) {
  auto current = ReadContentKey(priv);
  if (!current) return std::unexpected(current.error());
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  bool same = CRYPTO_memcmp(current->data(), contentKey.data(), contentKey.size()) == 0;
  OPENSSL_cleanse(current->data(), current->size());
  if (same) return false;
  CryptoKey rsa{kRsaKeyRecord, {}, {}};
  if (auto r = priv.GetKey(rsa); !r) return Fail(fmt::format("{}: {}", kRsaKeyRecord, r.error().msg));
  auto pub = crypt::ParsePKIXPublicKey(rsa.PublicKey, crypt::KeyType::Rsa);
  if (!pub) return Fail(fmt::format("{}: {}", kRsaKeyRecord, pub.error().msg));
  auto wrapped = WrapContentKey(pub->get(), contentKey);
  if (!wrapped) return std::unexpected(wrapped.error());
  if (auto r = priv.ReplaceWrappedContentKey(*wrapped); !r) return std::unexpected(r.error());
  // Goes through the whole unwrapping again, so a stored record that the file's own private key
  // cannot open ends in an error instead of true.
  auto now = ReadContentKey(priv);
  if (!now || *now != contentKey) return Fail("key file: the imported content key does not read back");
  OPENSSL_cleanse(now->data(), now->size());
  return true;
}

Result<std::string> KeyCheckOf(const Key& contentKey) {
  auto mac = crypt::HmacSha256({contentKey.data(), contentKey.size()}, crypt::AsBytes(kKeyCheckLabel));
  if (!mac) return std::unexpected(mac.error());
  return std::string(mac->begin(), mac->end());
}

}  // namespace vorncli::privkey
