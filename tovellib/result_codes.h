// The result codes of responses, named once for both programs. 0 and -1..-9
// are the file-system outcomes a client maps to errno values; a code of
// -10000 or below refuses the request as a whole, one distinct code per
// cause. A client turns the refusals it does not handle on their own into
// the errno of the call that owns the data (EDQUOT, ENOSPC, else EIO).
#pragma once

#include <cstdint>

namespace tovel {

using ResultCode = int32_t;

namespace result {

constexpr ResultCode kOk = 0;
constexpr ResultCode kEPERM = -1;         // operation not permitted
constexpr ResultCode kENOENT = -2;        // no such file or directory
constexpr ResultCode kEIO = -3;           // input/output error: a storage failure while reading
constexpr ResultCode kEEXIST = -4;        // file exists
constexpr ResultCode kENOTDIR = -5;       // not a directory
constexpr ResultCode kEISDIR = -6;        // is a directory
constexpr ResultCode kENOTEMPTY = -7;     // directory not empty
constexpr ResultCode kENOATTR = -8;       // no such extended attribute
constexpr ResultCode kENAMETOOLONG = -9;  // name too long

}  // namespace result

namespace refusal {

constexpr ResultCode kThreshold = -10000;  // codes at or below refuse the request

constexpr ResultCode kBadCode = -10001;  // enrolment code unknown, used or expired
// Signin: the signature does not verify (or is not 64 bytes), or the key id
// names no key (revoked, or its account removed). Neither changes by trying
// again.
constexpr ResultCode kBadSignature = -10002;
constexpr ResultCode kStaleTime = -10003;  // time more than 5 minutes off the server's clock
constexpr ResultCode kReplay = -10004;     // this Signin.Data was already used
constexpr ResultCode kUnknownKey = -10005;
constexpr ResultCode kBadPublicKey = -10006;    // public key is not a P-256 SubjectPublicKeyInfo
constexpr ResultCode kNotSignedIn = -10007;     // request other than Ping/Signup/Signin before sign-in
constexpr ResultCode kBadRequest = -10008;      // message does not decode, path without leading "/", bad field
constexpr ResultCode kUnknownFunction = -10009;  // funcHash names no request
constexpr ResultCode kTooLarge = -10010;        // the answer would not fit in the client's 5 MiB frame
constexpr ResultCode kBlockTooLong = -10011;    // a block longer than the account's format allows (4112 or 4124 bytes)
constexpr ResultCode kOutOfRange = -10012;      // absurd block index, count or attribute size
constexpr ResultCode kAlreadySignedIn = -10013;  // Signin on a connection that is signed in
// The server failed to check or store an account change (Signup, Signin).
constexpr ResultCode kInternal = -10014;
// A data-changing request (a new node, blocks, an attribute) would take the
// account past its quota; nothing of it is stored. Removing things is never
// refused for quota.
constexpr ResultCode kQuota = -10015;
// The server's disk is full, or too full to take this change and still
// leave room for removals; nothing of the request is stored.
constexpr ResultCode kNoSpace = -10016;
// Flush: the server could not make the account's committed changes durable.
constexpr ResultCode kSyncFailed = -10017;
// Write, Truncate or Flush named an inode that does not exist (any more) in
// the account, so the data has nowhere to go.
constexpr ResultCode kNoInode = -10018;
// Any other storage failure of a data-changing request; nothing of it is stored.
constexpr ResultCode kStorage = -10019;
// Signup: the account's key check says the device's content key is another
// one (the account's data is sealed with another key); nothing is stored and
// the code stays unused.
constexpr ResultCode kKeyMismatch = -10020;
// The server's storage backend (a database server or block store behind
// the frontend) cannot be reached or refused the request; nothing of the
// request is stored, the frontend goes on serving, and the same request may
// succeed once the backend is back.
constexpr ResultCode kUnavailable = -10021;
// A data-changing request of a client session whose slot has answered a
// later call already (or, at once, the same call on another connection): a
// late copy of a superseded request; nothing of it is done.
constexpr ResultCode kStaleSeq = -10022;

constexpr bool IsRefusal(ResultCode code) { return code <= kThreshold; }

}  // namespace refusal
}  // namespace tovel
