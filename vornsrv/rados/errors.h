// What a librados failure means to a request.
#pragma once

#include "vornsrv/codes.h"

namespace vornsrv::rados {

// The code for librados's negative errno err: refusal::kUnavailable when the
// cluster cannot be reached, timed out or turned this client away,
// refusal::kNoSpace when the pool or cluster is full, otherwise `otherwise`
// (kEIO for a read, refusal::kStorage for a change).
Code ErrorCode(int err, Code otherwise);

}  // namespace vornsrv::rados
