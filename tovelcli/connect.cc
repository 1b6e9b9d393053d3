/*
 * Dials a TLS stream and sets its write limit before the caller gets it, so no request is written
 * without one.
 */
#include "tovelcli/ftpclient.h"
#include "tovellib/tls.h"

namespace tovelcli {

Result<std::unique_ptr<tovel::ByteStream>> Connect(std::string_view addr, std::string_view serverName,
                                                   std::chrono::milliseconds writeTimeout) {
  // The dial is not given writeTimeout, which applies only once a stream exists.
  auto stream = tovel::TlsDial(addr, serverName);
  if (!stream) return std::unexpected(stream.error());
  (*stream)->SetWriteTimeout(writeTimeout);
  return std::unique_ptr<tovel::ByteStream>(std::move(*stream));
}

}  // namespace tovelcli
