// The account's content key as a key file keeps it: wrapped by RSA-OAEP
// (SHA-256, label "aes-gcm") under the file's "rsa-oaep" public key. Also the
// key check that lets the server tell devices of one account whether they
// hold the same content key without learning anything about it.
#pragma once

#include <string>

#include "vorncli/privkey/privkey.h"

namespace vorncli::privkey {

// The OAEP label of the wrapped content key.
inline constexpr char kContentKeyLabel[] = "aes-gcm";

// The content key of an unlocked key file. A key of another size than 32
// bytes is none this program wrote: an error, never used.
Result<Key> ReadContentKey(const PrivKey& priv);

// The content key wrapped under `rsaPublic` (any handle on an RSA key).
Result<Bytes> WrapContentKey(const EVP_PKEY* rsaPublic, const Key& contentKey);

// Makes `contentKey` the content key of an unlocked key file (wrapped under
// its RSA public key; see PrivKey::ReplaceWrappedContentKey) and reads it
// back. False, with nothing written, when the file holds that key already.
Result<bool> ImportContentKey(PrivKey& priv, const Key& contentKey);

// HMAC-SHA256 of a fixed label under the content key, as the wire carries
// it (32 bytes).
Result<std::string> KeyCheckOf(const Key& contentKey);

}  // namespace vorncli::privkey
