// Key parsers (SubjectPublicKeyInfo and PKCS #8 DER) on arbitrary bytes: never
// crash, and a key that parses has the expected kind and survives a
// marshal/parse round trip. The first input byte picks parser and key type.
#include <cstdint>
#include <cstdlib>

#include "tovellib/crypt/crypt.h"

using namespace tovel::crypt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool private_key = data[0] & 1;
  const KeyType type = (data[0] & 2) ? KeyType::Ec : KeyType::Rsa;
  const ByteView der(data + 1, size - 1);
  auto key = private_key ? ParsePKCS8PrivateKey(der, type) : ParsePKIXPublicKey(der, type);
  if (!key) return 0;
  const int expected_id = type == KeyType::Ec ? EVP_PKEY_EC : EVP_PKEY_RSA;
  if (EVP_PKEY_get_base_id(key->get()) != expected_id) abort();
  auto again = private_key ? MarshalPKCS8PrivateKey(key->get()) : MarshalPKIXPublicKey(key->get());
  if (!again) return 0;
  auto reparsed = private_key ? ParsePKCS8PrivateKey(*again, type) : ParsePKIXPublicKey(*again, type);
  if (!reparsed) abort();
  return 0;
}
