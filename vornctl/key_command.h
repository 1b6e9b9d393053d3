// "vornctl key export|import": carrying the account's content key from an
// enrolled device to another one, sealed under a transfer passphrase.
#pragma once

#include <openssl/crypto.h>

#include <string>

#include "tovellib/crypt/crypt.h"
#include "vornctl/key_secrets.h"

namespace vornctl {

struct KeyCommand {
  std::string file;        // the export file written or read
  std::string keyPath;     // this device's key file
  SecretSource passphrase;  // the transfer passphrase
  SecretSource password;    // the key file's password
};

// The shortest transfer passphrase export accepts: the file may travel by
// any means, and the derivation only slows a guesser down.
inline constexpr size_t kMinPassphrase = 8;

// A content key that is wiped when it goes out of scope.
struct WipedKey {
  tovel::crypt::Key key{};
  ~WipedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Each returns the exit status: 0, or 1 after one line on standard error.
int ExportKey(const KeyCommand& cmd);
int ImportKey(const KeyCommand& cmd);

// The one line of a failure, with status 1.
int Failed(const std::string& line);

}  // namespace vornctl
