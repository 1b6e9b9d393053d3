// Accounts and sign-in state in PostgreSQL. Enrolment codes are used up under
// their row lock, and sign-in digests are recorded by a conflicting insert,
// so that two frontends racing for one code or one sign-in leave one winner.
#pragma once

#include "vornsrv/postgres/session.h"
#include "vornsrv/store.h"

namespace vornsrv::postgres {

class PgAccounts : public AccountStore {
 public:
  explicit PgAccounts(Session& s) : s_(s) {}

  Out<uint64_t> AddAccount(std::string_view email, std::string_view nickname, uint64_t quota, Format format,
                           int64_t now) override;
  Out<uint64_t> FindAccount(std::string_view email) override;
  Out<void> AddCode(uint64_t accId, const Digest& codeHash, std::string_view label, int64_t expires) override;
  Out<Enrolment> Enrol(const Digest& codeHash, std::string_view publicKey, std::string_view keyCheck,
                       int64_t now) override;
  Out<KeyRecord> GetKey(uint64_t keyId) override;
  Out<void> RememberSignin(const Digest& digest, int64_t expires, int64_t now) override;
  Out<AccountUsage> Usage(uint64_t acc) override;

 private:
  Session& s_;
};

}  // namespace vornsrv::postgres
