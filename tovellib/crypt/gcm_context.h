// Per-thread AES-256-GCM contexts with a caller-given 12-byte nonce.
#pragma once

#include <openssl/evp.h>

#include "tovellib/crypt/crypt.h"

namespace tovel::crypt {

// This thread's context for sealing (or opening) one message under `key` and
// `nonce` (kGcmNonceSize bytes), ready for associated data and then the
// message; nullptr when OpenSSL fails. The context stays valid until the next
// call on the same thread.
//
// A context remembers its last key: a call with the same key only sets the
// nonce again (which restarts GCM), a call with another key sets both. The
// result is identical to setting everything up anew on each call.
EVP_CIPHER_CTX* GcmSealContext(const Key& key, const uint8_t* nonce);
EVP_CIPHER_CTX* GcmOpenContext(const Key& key, const uint8_t* nonce);

}  // namespace tovel::crypt
