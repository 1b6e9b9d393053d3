#include "vornsrv/rados/errors.h"

#include <cerrno>

namespace vornsrv::rados {

Code ErrorCode(int err, Code otherwise) {
  switch (-err) {
    case ETIMEDOUT:
    case ENOTCONN:
    case ESHUTDOWN:  // also what librados answers once this client is blocklisted
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPERM:  // the cluster refuses this client (key or capabilities)
    case EACCES:
    case EAGAIN:
    case EINTR:
      return refusal::kUnavailable;
    case ENOSPC:
    case EDQUOT:
      return refusal::kNoSpace;
    default:
      return otherwise;
  }
}

}  // namespace vornsrv::rados
