// PrivKey: the handle on the user's key file, an SQLite database holding the
// account's identifiers, the password verifier, the sealed private keys and
// the wrapped content key. The file is written once, at enrolment, in one
// transaction; afterwards records are only read by name, except that an
// unlocked v1 file may be rewritten whole as v2 (MigrateToV2), a sign-in
// records the account's content format, and an import replaces the wrapped
// content key.
//
// This class stores and reads records; it never talks to a server and makes
// none of the account's keys. Enrolment (enrol in vorncli/signin.h) runs in
// this order:
//   1. the content key (an imported one, else a new one) and its key check;
//   2. a KeySealer for the password (sealer.h), which seals the new signing
//      key, and the sign-up request to the server;
//   3. only once the server accepted: the records as KeyFileRecords (the
//      identifiers it answered, the sealer's derivation and verifier, the
//      sealed signing key, a new RSA key pair with its private key sealed,
//      and the content key wrapped under it);
//   4. Create writes them as a new file, mode 0600, in one transaction;
//   5. the new handle is unlocked with the password.
// A refused sign-up therefore leaves no file behind.
//
// Two formats share the tables crypto_keys and key_values:
//   v1 (no "version" record): the private keys sealed by crypt::Encrypt under
//      passHash itself (the key's first 12 bytes as nonce), a bcrypt verifier
//      of passHash in "passHashAndBcrypt". Read forever, never written anew.
//   v2 ("version" = "2"): the private keys sealed under a key derived from
//      passHash with scrypt and a random salt, each with its own random nonce;
//      the derivation and its verifier in key_values (see sealer.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "tovellib/error.h"
#include "tovellib/sqlite.h"

namespace vorncli::privkey {

using tovel::Result;
using tovel::crypt::Bytes;
using tovel::crypt::Key;

class KeySealer;

// scrypt for v2 key files: n = 2^15, r = 8, p = 1 (about 0.1 s and 32 MiB).
inline constexpr tovel::crypt::ScryptParams kV2ScryptParams{uint64_t{1} << 15, 8, 1};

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

// Rows of a key file, each table's in the order they are written.
struct KeyFileRecords {
  std::vector<KeyValue> keyValues;
  std::vector<CryptoKey> cryptoKeys;
};

class PrivKey {
 public:
  // Opens (creating if missing) the key file and makes sure both tables and
  // all their columns exist; rows are never touched. Any failure, a version
  // this program does not know included, logs one line and ends the process
  // with status 1; such a file is left as it was.
  static std::unique_ptr<PrivKey> Init(const std::string& keyPath);
  // A new key file at keyPath holding `records`: the file is created with
  // mode 0600 (it holds private keys sealed under a password digest; a file
  // already there keeps its mode), opened as Open does, and every record is
  // written in one transaction. On an error nothing of `records` is stored.
  // The handle is locked.
  static Result<std::unique_ptr<PrivKey>> Create(const std::string& keyPath, const KeyFileRecords& records);

  // Init with its failures as values: refuses a file of an unknown version
  // (see Version) before writing anything to it.
  static Result<std::unique_ptr<PrivKey>> Open(const std::string& keyPath);
  // Writes the records in one transaction; a record whose name is already
  // stored keeps its stored value. On an error nothing is written.
  Result<void> WriteRecords(const KeyFileRecords& records);

  // Fill in the record named by kv.Name / key.Name; an error when there is none.
  Result<void> GetKV(KeyValue& kv) const;
  Result<void> GetKey(CryptoKey& key) const;

  ~PrivKey();
  PrivKey(const PrivKey&) = delete;
  PrivKey& operator=(const PrivKey&) = delete;

  // 1 for a file without a "version" record, 2 for "2". Any other version is
  // an error that names it; nothing in this class writes to such a file.
  Result<int> Version() const;

  // Checks passHash against the file's verifier (v1: bcrypt; v2: derived
  // with scrypt) and keeps what opens the private keys for the life of the
  // handle. kWrongPassword (records.h) on a mismatch; another error for an
  // unknown version or missing or damaged records.
  Result<void> Unlock(const Key& passHash);
  // 0 while locked, else the version of the file as unlocked.
  int UnlockedVersion() const { return unlocked_; }

  // The PKCS #8 DER of the private key in record `name` ("rsa-oaep",
  // "ecdsa-sign"), opened as the file's version says. Needs Unlock.
  Result<Bytes> OpenPrivateKey(std::string_view name) const;

  // Rewrites an unlocked v1 file as v2 with the same identifiers, keys and
  // wrapped content key. The new file is written beside the old one (mode
  // 0600), read back and checked, made durable, and renamed over the old one;
  // the directory is synced. On any failure before the rename the old file is
  // untouched and the partial new one removed. Afterwards the handle reads
  // the new file and stays unlocked. An error when the handle is locked or
  // the file is not v1.
  Result<void> MigrateToV2(const tovel::crypt::ScryptParams& params = kV2ScryptParams);

  // The account's content format as recorded (kContentFormatRecord); none
  // when the file records none yet, an error when the record is not a number.
  Result<std::optional<uint32_t>> ContentFormat() const;
  // Records the account's content format, adding the record or replacing
  // its value; no other record is touched.
  Result<void> RecordContentFormat(uint32_t format);

  // Puts `wrapped` (a content key wrapped under this file's RSA key) in place
  // of the file's content key, in one transaction. The wrapped key it
  // replaces is kept in the record kReplacedContentKeyRecord (the first one
  // replaced stays there), so that no key that opened data is ever lost.
  Result<void> ReplaceWrappedContentKey(const Bytes& wrapped);

 private:
  PrivKey(std::unique_ptr<tovel::sqlite::Db> db, std::string path);
  static Result<std::unique_ptr<tovel::sqlite::Db>> openDb(const std::string& path);
  Result<void> writeV2Replacement(const std::string& path, const KeySealer& sealer) const;
  Result<void> refuseUnknownVersion() const;
  Result<void> ensureSchema();
  Result<void> insertKeyValues(const std::vector<KeyValue>& kvs);
  Result<void> insertCryptoKeys(const std::vector<CryptoKey>& keys);

  std::unique_ptr<tovel::sqlite::Db> db_;
  std::string path_;
  int unlocked_ = 0;
  Key passHash_{};                     // v1: the key of the sealed records
  std::unique_ptr<KeySealer> sealer_;  // v2
};

}  // namespace vorncli::privkey
