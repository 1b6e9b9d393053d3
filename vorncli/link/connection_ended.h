// Which failures of a remote call mean that its connection ended before the
// call was answered, so that the call may be sent again on the next one.
#pragma once

#include "tovellib/error.h"

namespace vorncli::link {

// True for "request discard" and for the transport's write and read errors.
// False for everything the server answered (a refusal, a reply that cannot be
// decoded or decrypted), for the final "request timeout", and for local
// failures such as a request the encoder refuses: sending those again would
// only fail again, and an encoder refusal would end every new connection.
bool ConnectionEnded(const tovel::Error& err);

}  // namespace vorncli::link
