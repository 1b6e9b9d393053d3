// The v2 key file's key derivation and record sealing.
//
//   master   = scrypt(passHash, salt, n, r, p) (32 bytes; salt random, 16 bytes)
//   sealKey  = HKDF-SHA256(master, "vorn key file v2 seal")
//   verifier = HKDF-SHA256(master, "vorn key file v2 verifier")
//
// A private key record is AES-256-GCM under sealKey with a fresh random nonce
// and the record's name as associated data (nonce || ciphertext || tag), so
// records cannot be swapped. The verifier costs a guesser the same scrypt as
// the sealed keys do: it is no shortcut.
#pragma once

#include <string_view>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "vorncli/privkey/privkey.h"

namespace vorncli::privkey {

class KeySealer {
 public:
  // A fresh salt and the keys derived with it (enrolment, migration).
  static Result<KeySealer> New(const Key& passHash, const tovel::crypt::ScryptParams& params = kV2ScryptParams);
  // The derivation a v2 key file records, checked against its verifier:
  // kWrongPassword on a mismatch, another error for missing or damaged
  // records or parameters out of bounds.
  static Result<KeySealer> FromFile(const PrivKey& priv, const Key& passHash);
  // The derivation with a recorded salt and parameters (bounded as in a key
  // file), for other files sealed the same way; the caller checks Verifier.
  static Result<KeySealer> FromParams(const Key& passHash, const tovel::crypt::ScryptParams& params, Bytes salt);

  KeySealer(KeySealer&&) noexcept = default;
  KeySealer& operator=(KeySealer&&) noexcept = default;
  ~KeySealer();

  Result<Bytes> Seal(std::string_view recordName, tovel::crypt::ByteView der) const;
  Result<Bytes> Open(std::string_view recordName, tovel::crypt::ByteView sealed) const;

  // The key_values records that say "v2" and carry the derivation:
  // version, kdf, kdfN, kdfR, kdfP, kdfSalt, passVerifier.
  std::vector<KeyValue> KeyValues() const;

  const tovel::crypt::ScryptParams& Params() const { return params_; }
  const Bytes& Salt() const { return salt_; }
  // What a file records to tell a wrong password from a damaged record.
  const Key& Verifier() const { return verifier_; }

 private:
  KeySealer() = default;
  static Result<KeySealer> Derive(const Key& passHash, const tovel::crypt::ScryptParams& params, Bytes salt);

  tovel::crypt::ScryptParams params_;
  Bytes salt_;
  Key sealKey_{};
  Key verifier_{};
};

}  // namespace vorncli::privkey
