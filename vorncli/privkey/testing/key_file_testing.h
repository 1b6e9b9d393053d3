// Helpers for the key-file tests: reading and changing a key file behind the
// handle's back, and making a v1 key file the way enrolment does.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "vorncli/privkey/privkey.h"

namespace vorncli::privkey::keytest {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a query on a separate connection and returns the rows as "a|b|c"
// texts; NULL reads "<null>", blobs read as their bytes.
inline std::vector<std::string> Query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += "|";
        auto t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        row += t ? std::string(t, sqlite3_column_bytes(s, i)) : "<null>";
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(h);
  return rows;
}

// Runs statements on a separate connection; false (and the reason in
// `error`) when SQLite refuses them.
inline bool Exec(const std::filesystem::path& db, const std::string& sql, std::string* error = nullptr) {
  sqlite3* h = nullptr;
  bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK &&
            sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok && error) *error = sqlite3_errmsg(h);
  sqlite3_close(h);
  return ok;
}

// The secrets of one account, in the clear, as enrolment makes them.
struct AccountSecrets {
  tovel::crypt::PKey rsa;
  tovel::crypt::PKey ec;
  Bytes rsaPublic, rsaDer, ecPublic, ecDer;
  Key contentKey{};
  Bytes wrappedContentKey;  // RSA-OAEP, label "aes-gcm"

  static AccountSecrets Make() {
    namespace crypt = tovel::crypt;
    AccountSecrets s;
    s.rsa = crypt::NewRsaKey().value();
    s.ec = crypt::NewSigningKey().value();
    s.rsaPublic = crypt::MarshalPKIXPublicKey(s.rsa.get()).value();
    s.rsaDer = crypt::MarshalPKCS8PrivateKey(s.rsa.get()).value();
    s.ecPublic = crypt::MarshalPKIXPublicKey(s.ec.get()).value();
    s.ecDer = crypt::MarshalPKCS8PrivateKey(s.ec.get()).value();
    s.contentKey = crypt::NewEncryptionKey();
    s.wrappedContentKey = crypt::EncryptOAEP(s.rsa.get(), s.contentKey, crypt::AsBytes("aes-gcm")).value();
    return s;
  }
};

// Writes a complete v1 key file as enrolment does (records, order, sealing
// under passHash, bcrypt verifier of passHash), with a low bcrypt cost.
inline Result<void> WriteV1File(const std::string& path, const AccountSecrets& s, const Key& passHash,
                                int bcryptCost = 4) {
  namespace crypt = tovel::crypt;
  auto priv = PrivKey::Open(path);
  if (!priv) return std::unexpected(priv.error());
  auto sealedEc = crypt::Encrypt(s.ecDer, passHash);
  if (!sealedEc) return std::unexpected(sealedEc.error());
  auto hash = crypt::BcryptGenerate(passHash, bcryptCost);
  if (!hash) return std::unexpected(hash.error());
  auto sealedRsa = crypt::Encrypt(s.rsaDer, passHash);
  if (!sealedRsa) return std::unexpected(sealedRsa.error());
  return (*priv)->WriteRecords({{{"keyId", "18446744073709551615"},
                                 {"accId", "42"},
                                 {"email", "user@example.org"},
                                 {"passHashAndBcrypt", crypt::HexEncode(crypt::AsBytes(*hash))}},
                                {{"rsa-oaep", s.rsaPublic, *sealedRsa},
                                 {"ecdsa-sign", s.ecPublic, *sealedEc},
                                 {"aes-gcm", {}, s.wrappedContentKey}}});
}

}  // namespace vorncli::privkey::keytest
