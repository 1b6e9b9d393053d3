// Names of the key file's records, shared by the readers, the v2 writer and
// the migration.
#pragma once

namespace vorncli::privkey {

// key_values, both versions
inline constexpr char kKeyIdRecord[] = "keyId";
inline constexpr char kAccIdRecord[] = "accId";
inline constexpr char kEmailRecord[] = "email";
// key_values, v1 only: bcrypt of passHash as hex
inline constexpr char kBcryptVerifierRecord[] = "passHashAndBcrypt";
// key_values, v2 only. A file without "version" is v1.
inline constexpr char kVersionRecord[] = "version";
inline constexpr char kKdfRecord[] = "kdf";          // "scrypt"
inline constexpr char kKdfNRecord[] = "kdfN";        // decimal
inline constexpr char kKdfRRecord[] = "kdfR";        // decimal
inline constexpr char kKdfPRecord[] = "kdfP";        // decimal
inline constexpr char kKdfSaltRecord[] = "kdfSalt";  // hex, 16 bytes
inline constexpr char kVerifierRecord[] = "passVerifier";  // hex, 32 bytes
// key_values, either version, added by the first sign-in that saw it: the
// account's content format as a decimal number. The client never follows a
// server to a lower one. Older files lack it; older readers ignore it.
inline constexpr char kContentFormatRecord[] = "contentFormat";

// crypto_keys, both versions
inline constexpr char kRsaKeyRecord[] = "rsa-oaep";
inline constexpr char kSignKeyRecord[] = "ecdsa-sign";
inline constexpr char kContentKeyRecord[] = "aes-gcm";
// crypto_keys: the content key that an import replaced, wrapped as before.
inline constexpr char kReplacedContentKeyRecord[] = "aes-gcm-replaced";

inline constexpr char kVersion2[] = "2";
inline constexpr char kScrypt[] = "scrypt";

// GetKV's and GetKey's answer when there is no such record.
inline constexpr char kRecordNotFound[] = "record not found";

// Unlock's answer when the password does not match the file's verifier.
inline constexpr char kWrongPassword[] = "wrong password";

}  // namespace vorncli::privkey
