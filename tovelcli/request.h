// The encoder's check on a request before it is sent.
#pragma once

#include <google/protobuf/message.h>

#include "tovellib/error.h"

namespace tovelcli {

using tovel::Result;

// Every text field (recursively) holds valid UTF-8; the encoder refuses a
// request that does not.
Result<void> CheckUtf8(const google::protobuf::Message& msg);

}  // namespace tovelcli
