// Refusal codes that both programs know: a response code of -10000 or below
// refuses a request as a whole. The client turns the ones below into the errno
// of the call that owns the data (EDQUOT, ENOSPC, else EIO); the server's full
// list is in vornsrv/codes.h.
#pragma once

#include <cstdint>

namespace tovel::refusal {

constexpr int32_t kThreshold = -10000;  // codes at or below refuse the request

// Signin: the signature does not verify, or the key id names no key (revoked,
// or its account removed). Neither changes by trying again.
constexpr int32_t kBadSignature = -10002;
constexpr int32_t kUnknownKey = -10005;
constexpr int32_t kInternal = -10014;     // the server failed to check or store a change
constexpr int32_t kQuota = -10015;        // the account's quota would be exceeded
constexpr int32_t kNoSpace = -10016;      // the server's disk is full
constexpr int32_t kSyncFailed = -10017;   // the server could not make the change durable
constexpr int32_t kNoInode = -10018;      // the inode named by the request does not exist (any more)
constexpr int32_t kStorage = -10019;      // any other storage failure of a data-changing request
// Signup: the account's key check says the device's content key is another
// one; nothing is stored and the code stays unused.
constexpr int32_t kKeyMismatch = -10020;
// The server's storage backend (its database or block store) cannot be
// reached or refused the request; nothing of the request is stored, and the
// same request may succeed once the backend is back.
constexpr int32_t kUnavailable = -10021;

constexpr bool IsRefusal(int32_t code) { return code <= kThreshold; }

}  // namespace tovel::refusal
