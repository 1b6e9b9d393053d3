// The answers FileSys gives the host for what the remote side answered: a
// reply's result code, or the failure of the call itself, as an errno.
// (Defined in filesys.cc.)
#pragma once

#include <cstdint>

#include "tovellib/error.h"

namespace vorncli::filesys {

using tovel::Result;

// Maps a reply's result code to a positive errno; a code outside the table is EIO (logged).
int toFuseErrCode(int32_t code);
// The errno of a failed remote call: EDQUOT for a refusal over quota, ENOSPC
// for a server whose disk is full, EIO for every other failure.
int errnoOf(const tovel::Error& e);
// The answer to the host for a remote call: -errnoOf on failure, else -toFuseErrCode(code).
template <class T>
int mapped(const Result<T>& r, int32_t code) {
  return r ? -toFuseErrCode(code) : -errnoOf(r.error());
}

}  // namespace vorncli::filesys
