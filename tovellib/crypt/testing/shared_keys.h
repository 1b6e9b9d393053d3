// Keys made once per test binary: RSA generation takes a while.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "tovellib/crypt/crypt.h"

namespace tovel::crypt::testing {

inline const EVP_PKEY* SharedRsaKey() {
  static PKey key = *NewRsaKey();
  return key.get();
}

inline const EVP_PKEY* SharedEcKey() {
  static PKey key = *NewSigningKey();
  return key.get();
}

// An EC key on P-384: the right algorithm on the wrong curve.
inline const EVP_PKEY* SharedP384Key() {
  static PKey key(EVP_EC_gen("secp384r1"));
  return key.get();
}

}  // namespace tovel::crypt::testing
