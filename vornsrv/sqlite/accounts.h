// Accounts and sign-in state in SQLite: accounts with their quota and use,
// signing keys, enrolment codes and used sign-in digests.
#pragma once

#include <cstdint>
#include <memory>

#include "vornsrv/sqlite/connection.h"

namespace vornsrv::sqlite {

// The account part of a Store over the connection, which outlives it.
std::unique_ptr<AccountStore> NewAccounts(Connection& c);

// For the other parts, inside their transactions:
// adds delta bytes to the account's use. Growth that takes the account past
// its quota is refused (the caller's transaction then stores nothing);
// shrinking never is, even past the quota.
Out<void> Charge(Connection& c, uint64_t acc, int64_t delta);
// The account's content format; kENOENT for no such account.
Out<Format> AccountFormat(Connection& c, uint64_t acc);

}  // namespace vornsrv::sqlite
