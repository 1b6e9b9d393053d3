// Failure helpers shared by the files that call OpenSSL.
#pragma once

#include <string>

#include "tovellib/error.h"

namespace tovel::crypt {

// Empties this thread's OpenSSL error queue. A stale entry would otherwise be
// taken for a TLS failure by the next SSL call on the same thread.
void ClearSslErrors();

// ClearSslErrors, then the error `text`.
std::unexpected<Error> SslFail(std::string text);

}  // namespace tovel::crypt
