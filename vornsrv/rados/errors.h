// What a librados failure means to a request.
#pragma once

#include "vornsrv/codes.h"

namespace vornsrv::rados {

// The code for librados's negative errno err: kRefuseUnavailable when the
// cluster cannot be reached, timed out or turned this client away,
// kRefuseNoSpace when the pool or cluster is full, otherwise `otherwise`
// (kEIO for a read, kRefuseStorage for a change).
Code ErrorCode(int err, Code otherwise);

}  // namespace vornsrv::rados
