// PrivKey: the handle on the user's key file, an SQLite database holding the
// account's identifiers, the password verifier, the sealed private keys and
// the wrapped content key. The file is written once, at enrolment, in one
// transaction; afterwards records are only read by name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "tovellib/error.h"
#include "tovellib/sqlite.h"

namespace vorncli::privkey {

using tovel::Result;
using tovel::crypt::Bytes;

// A row of key_values.
struct KeyValue {
  std::string Name;
  std::string Value;
};

// A row of crypto_keys; a NULL column reads as an empty byte string.
struct CryptoKey {
  std::string Name;
  Bytes PublicKey;
  Bytes PrivateKey;
};

// What a successful enrolment hands to the key-file writer.
struct SignupOutcome {
  uint64_t keyId = 0;
  uint64_t accId = 0;
  std::string email;
  Bytes signPublicKey;         // SubjectPublicKeyInfo DER
  Bytes sealedSignPrivateKey;  // PKCS #8 DER sealed under passHash
};

using SignupStep = std::function<Result<SignupOutcome>()>;
using InitKvsStep = std::function<Result<std::vector<KeyValue>>(uint64_t keyId, uint64_t accId,
                                                                const std::string& email)>;
using InitCryptoKeysStep = std::function<Result<std::vector<CryptoKey>>(const Bytes& signPublicKey,
                                                                        const Bytes& sealedSignPrivateKey)>;

class PrivKey {
 public:
  // Opens (creating if missing) the key file and makes sure both tables and
  // all their columns exist; rows are never touched. Any failure logs one line
  // and ends the process with status 1.
  static std::unique_ptr<PrivKey> Init(const std::string& keyPath);
  // Enrols (signup), then creates the key file and writes every record in one
  // transaction. A failed signup logs and exits 1 before the file is touched;
  // a failed write logs and exits 1 after a rollback.
  static std::unique_ptr<PrivKey> SignupAndInit(const std::string& keyPath, const SignupStep& signup,
                                                const InitKvsStep& initKvs,
                                                const InitCryptoKeysStep& initCryptoKeys);

  // The same steps as values, for callers (and tests) that handle failures.
  static Result<std::unique_ptr<PrivKey>> Open(const std::string& keyPath);
  Result<void> WriteRecords(uint64_t keyId, uint64_t accId, const std::string& email,
                            const Bytes& signPublicKey, const Bytes& sealedSignPrivateKey,
                            const InitKvsStep& initKvs, const InitCryptoKeysStep& initCryptoKeys);

  // Fill in the record named by kv.Name / key.Name; an error when there is none.
  Result<void> GetKV(KeyValue& kv) const;
  Result<void> GetKey(CryptoKey& key) const;

 private:
  explicit PrivKey(std::unique_ptr<tovel::sqlite::Db> db) : db_(std::move(db)) {}
  Result<void> ensureSchema();
  Result<void> insertKeyValues(const std::vector<KeyValue>& kvs);
  Result<void> insertCryptoKeys(const std::vector<CryptoKey>& keys);

  std::unique_ptr<tovel::sqlite::Db> db_;
};

}  // namespace vorncli::privkey
