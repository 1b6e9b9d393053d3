// Result codes of the server. 0 and -1..-9 are the file-system outcomes the
// client maps to errno values; everything at -10000 or below refuses the
// request as a whole, one distinct code per cause. The refusals that a client
// turns into the errno of the call owning the data are shared with it through
// tovellib/refusal.h and defined there once.
#pragma once

#include <cstdint>

#include "tovellib/refusal.h"

namespace vornsrv {

using Code = int32_t;

constexpr Code kOk = 0;
constexpr Code kEPERM = -1;         // operation not permitted
constexpr Code kENOENT = -2;        // no such file or directory
constexpr Code kEIO = -3;           // input/output error: a storage failure while reading
constexpr Code kEEXIST = -4;        // file exists
constexpr Code kENOTDIR = -5;       // not a directory
constexpr Code kEISDIR = -6;        // is a directory
constexpr Code kENOTEMPTY = -7;     // directory not empty
constexpr Code kENOATTR = -8;       // no such extended attribute
constexpr Code kENAMETOOLONG = -9;  // name too long

// Refusals.
constexpr Code kRefuseBadCode = -10001;        // enrolment code unknown, used or expired
constexpr Code kRefuseBadSignature = tovel::refusal::kBadSignature;  // -10002: signature does not verify (or is not 64 bytes)
constexpr Code kRefuseStaleTime = -10003;      // time more than 5 minutes off the server's clock
constexpr Code kRefuseReplay = -10004;         // this Signin.Data was already used
constexpr Code kRefuseUnknownKey = tovel::refusal::kUnknownKey;  // -10005: no such key id
constexpr Code kRefuseBadPublicKey = -10006;   // public key is not a P-256 SubjectPublicKeyInfo
constexpr Code kRefuseNotSignedIn = -10007;    // request other than Ping/Signup/Signin before sign-in
constexpr Code kRefuseBadRequest = -10008;     // message does not decode, path without leading "/", bad field
constexpr Code kRefuseUnknownFunction = -10009;  // funcHash names no request
constexpr Code kRefuseTooLarge = -10010;       // the answer would not fit in the client's 5 MiB frame
constexpr Code kRefuseBlockTooLong = -10011;   // a block longer than the account's format allows (4112 or 4124 bytes)
constexpr Code kRefuseOutOfRange = -10012;     // absurd block index, count or attribute size
constexpr Code kRefuseAlreadySignedIn = -10013;  // Signin on a connection that is signed in
// The server failed to check or store an account change (Signup, Signin).
constexpr Code kRefuseInternal = tovel::refusal::kInternal;  // -10014
// A data-changing request (a new node, blocks, an attribute) would take the
// account past its quota; nothing of it is stored. Removing things is never
// refused for quota.
constexpr Code kRefuseQuota = tovel::refusal::kQuota;  // -10015
// The data directory's disk is full, or too full to take this change and
// still leave room for removals; nothing of the request is stored.
constexpr Code kRefuseNoSpace = tovel::refusal::kNoSpace;  // -10016
// Flush: the server could not make the account's committed changes durable.
constexpr Code kRefuseSyncFailed = tovel::refusal::kSyncFailed;  // -10017
// Write, Truncate or Flush named an inode that does not exist (any more) in
// the account, so the data has nowhere to go.
constexpr Code kRefuseNoInode = tovel::refusal::kNoInode;  // -10018
// Any other storage failure of a data-changing request; nothing of it is stored.
constexpr Code kRefuseStorage = tovel::refusal::kStorage;  // -10019
// Signup: the key check sent is not the account's (the device's content key
// is not the one the account's data is sealed with); the code stays unused.
constexpr Code kRefuseKeyMismatch = tovel::refusal::kKeyMismatch;  // -10020
// The storage backend (a database server or block store behind this
// frontend) cannot be reached or refused; nothing of the request is stored
// and the frontend goes on serving.
constexpr Code kRefuseUnavailable = tovel::refusal::kUnavailable;  // -10021

// A data-changing request of a client session whose slot has answered a
// later call already (or, at once, the same call on another connection): a
// late copy of a superseded request; nothing of it is done.
constexpr Code kRefuseStaleSeq = -10022;

constexpr bool IsRefusal(Code c) { return tovel::refusal::IsRefusal(c); }

}  // namespace vornsrv
