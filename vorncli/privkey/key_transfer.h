// The content key sealed under a passphrase in a small text file: what
// "vornctl key export" writes for another device, and what "vornctl key
// import" keeps on that device until its enrolment puts the key in its key
// file. Sealed like a v2 key file's private keys (scrypt over the SHA-256 of
// the passphrase with a fresh salt, then HKDF; AES-256-GCM with a fresh
// nonce), so the key is never on disk in the clear:
//
//   vorn content key export 1      (the first line names the kind and version)
//   kdf scrypt N R P
//   salt HEX                       (16 bytes)
//   verifier HEX                   (32 bytes: tells a wrong passphrase from damage)
//   key HEX                        (nonce || ciphertext || tag; the first line as associated data)
#pragma once

#include <string>
#include <string_view>

#include "vorncli/privkey/privkey.h"

namespace vorncli::privkey {

enum class SealedKeyKind {
  Export,   // carried to another device, under the transfer passphrase
  Pending,  // kept on a new device until its enrolment, under its key file's password
};

// Errors of OpenSealedContentKey besides kWrongPassword (records.h).
inline constexpr char kNotAKeyTransferFile[] = "not a content key file";
inline constexpr char kDamagedKeyTransferFile[] = "damaged content key file";

// The longest file either reader accepts.
inline constexpr size_t kMaxKeyTransferFile = 4096;

Result<std::string> SealContentKey(SealedKeyKind kind, const Key& contentKey, const Key& passHash,
                                   const tovel::crypt::ScryptParams& params = kV2ScryptParams);
// kWrongPassword when passHash is not the one it was sealed under;
// kNotAKeyTransferFile for another kind, version or layout;
// kDamagedKeyTransferFile when the sealed key does not open.
Result<Key> OpenSealedContentKey(SealedKeyKind kind, std::string_view text, const Key& passHash);

// The whole of a file of at most kMaxKeyTransferFile bytes.
Result<std::string> ReadKeyTransferFile(const std::string& path);

// Where an imported content key waits for the enrolment of the key file at keyPath.
std::string PendingKeyPath(const std::string& keyPath);

}  // namespace vorncli::privkey
