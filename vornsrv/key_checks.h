// The accounts' key checks: HMAC-SHA256 of a fixed label under an account's
// content key, as its first device sent it at enrolment. The server compares
// and announces it; it tells nothing about the key. A table of its own, so
// that a database of any earlier version gets it when it opens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tovellib/error.h"
#include "tovellib/sqlite.h"

namespace vornsrv {

// Made (if missing) every time a database opens.
inline constexpr char kKeyCheckSchema[] =
    "CREATE TABLE IF NOT EXISTS account_key_checks(acc_id INTEGER PRIMARY KEY, key_check BLOB NOT NULL)";

// The length of every key check a server keeps.
inline constexpr size_t kKeyCheckSize = 32;

// The account's key check; empty when it has none.
tovel::Result<std::string> ReadKeyCheck(tovel::sqlite::Db& db, uint64_t acc);

enum class KeyCheckOutcome { Accepted, Mismatch };

// For an enrolment into acc, inside its transaction and before its key is
// stored: a key check other than the account's is a mismatch; the account's
// first key sets it; an empty one (a client that sends none) is accepted,
// as before key checks existed. An account whose keys came before key checks
// gets none from a later enrolment: its data may be sealed with any of their
// content keys.
tovel::Result<KeyCheckOutcome> SettleKeyCheck(tovel::sqlite::Db& db, uint64_t acc, std::string_view keyCheck);

}  // namespace vornsrv
