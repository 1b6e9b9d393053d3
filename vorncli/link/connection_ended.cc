#include "vorncli/link/connection_ended.h"

#include <string_view>

#include "tovelcli/ftpclient.h"

namespace vorncli::link {

bool ConnectionEnded(const tovel::Error& err) {
  if (err.code != 0) return false;  // the server refused the request
  const std::string_view msg = err.msg;
  if (msg == tovelcli::kRequestDiscard) return true;
  // The texts of a broken or closed stream (tovellib/tls.cc), on the write
  // that carried this call or on the read that waited for its answer.
  if (msg == "use of closed network connection" || msg == "unexpected eof") return true;
  for (std::string_view prefix : {"write: ", "read: ", "tls: write", "tls: read"})
    if (msg.starts_with(prefix)) return true;
  return false;
}

}  // namespace vorncli::link
