/*
 * Empties the thread's OpenSSL error queue, alone or before returning an error.
 */
#include "tovellib/crypt/openssl_error.h"

#include <openssl/err.h>

namespace tovel::crypt {

void ClearSslErrors() { ERR_clear_error(); }

std::unexpected<Error> SslFail(std::string text) {
  ClearSslErrors();
  return Fail(std::move(text));
}

}  // namespace tovel::crypt
