// Enrolment, sign-in and the unlock check, with the readers of the key file.
//
// Nothing here calls back into its caller: the sign-in task of a connection
// (mainflow.cc) calls signin(), which enrols first on a first run and returns
// what the server said; the task then runs the mount step with it, or hands a
// failure to its retry policy. The account requests go through an
// AccountClient (the connection's FtpClient in the program, a fake in tests).
// The unlock check runs in the main flow before any connection is made, so a
// wrong password never reaches the server.
//
// A first run (no key file yet), in this order:
//   1. the dialogue asks for the enrolment code and the password (dialogue.h);
//   2. enrol(): the content key (contentKeyForEnrolment: an imported one, else
//      a new one) and its key check; a KeySealer for the password; signup()
//      sends the sign-up with a new signing key; once the server accepted,
//      makeKeyFileRecords() builds the records and PrivKey::Create writes the
//      v2 key file; the handle is unlocked and the imported key removed;
//   3. signinRequest(), checkAccountFormat(), the content key and its key
//      check: signin() returns SignedIn;
//   4. the sign-in task runs the mount step with it (the first one mounts).
// A later run: the dialogue asks for the password; checkPassword() unlocks the
// key file and upgradeKeyFile() rewrites a v1 file as v2; then steps 3 and 4
// on every connection.
//
// Failures during enrolment (a refused sign-up included) and a key file whose
// records cannot be read end the program (one log line, status 1); a password
// mismatch in checkPassword and a failed rewrite in upgradeKeyFile do not. A
// failed sign-in is returned as a SigninFailed: the caller decides whether the
// program goes on, and endSignin() ends it the way a failed sign-in ends it.
// The *Checked variants return the readers' failures as values; the fatal
// readers are thin wrappers over them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "tovellib/error.h"
#include "tovellib/proto/packet.pb.h"
#include "tovelcli/seal/format.h"
#include "vorncli/privkey/content_key.h"
#include "vorncli/privkey/privkey.h"
#include "vorncli/privkey/sealer.h"

namespace vorncli {

using tovel::Result;
using tovel::crypt::Bytes;
using tovel::crypt::Key;
using privkey::PrivKey;

using privkey::kContentKeyLabel;

// The account requests of one connection.
class AccountClient {
 public:
  struct SignupReply {
    uint64_t keyId = 0;
    uint64_t accId = 0;
    std::string email;
  };
  struct SigninReply {
    std::string nickname;
    std::string label;     // the key's label
    std::string keyCheck;  // the account's key check; empty when the server keeps none
    uint32_t format = 0;   // the content format announced; 0 when the server sends none
  };
  virtual ~AccountClient() = default;
  virtual Result<SignupReply> Signup(const proto::Signup_Data& data, const std::string& sign) = 0;
  virtual Result<SigninReply> Signin(const proto::Signin_Data& data, const std::string& sign) = 0;
};

// The process's key-file handle (absent on a first run until enrolment wrote
// the file). Written once, by the unlock dialogue or by the first sign-in task.
struct KeyFile {
  std::string keyPath;
  std::unique_ptr<PrivKey> priv;
  std::mutex enrolMu{};  // one enrolment at a time, even with a sign-in task left behind
};

// What a sign-in that passed hands to the mount step.
struct SignedIn {
  std::string nickname;
  std::string label;        // the key's label
  std::string keyCheck;     // as the server announced it (empty: it keeps none); matches contentKey
  tovelcli::seal::Format format = tovelcli::seal::Format::V1;  // the account's, as checkAccountFormat took it
  Key contentKey{};         // the key file's content key; wiped with this value
  ~SignedIn();
};

// How a sign-in that did not reach the mount step failed.
enum class SigninFailure {
  // May pass on a later connection: the connection ended or stayed silent,
  // the server refused for a cause that can change (busy, unavailable, a
  // refused replay), or announced a content format this client refuses.
  Transient,
  // Cannot pass while this key file is used: the server does not know the
  // key (revoked, or the account gone), refuses its signature, or announces
  // a key check that says the content key is not the account's.
  ForGood,
};
SigninFailure classifySigninFailure(const tovel::Error& err);

struct SigninFailed {
  tovel::Error error;
  SigninFailure kind = SigninFailure::Transient;
  // The server announced a key check this device's content key does not
  // match (error is kKeyMismatchError): ending then also says what to do.
  bool keyMismatch = false;
};

// passHash: SHA-256 of the password bytes as typed.
Key PassHash(std::string_view password);

// One connection's sign-in: enrols first when keyFile has no handle yet (the
// first connection of a first run; see enrol), then signs in once
// (signinRequest), checks the content format the server announces against
// the key file before anything else is sent (checkAccountFormat), reads the
// content key and compares it with the key check the server announces
// (keyCheckMatches). A present keyFile.priv must be unlocked.
// Returns what the mount step needs, or why the sign-in failed; nothing is
// mounted here. Enrolment failures and a key file that cannot be read end the
// program.
std::expected<SignedIn, SigninFailed> signin(const std::string& code, const Key& passHash, AccountClient& client,
                                             KeyFile& keyFile);

// Ends the program for a failed sign-in that nobody takes over: one log line
// with its error, status 1; for a content key that is not the account's the
// line on standard output first (contentKeyMismatch).
[[noreturn]] void endSignin(const SigninFailed& failed);

// The content format of the account is the client's to know: the key file
// records it (kContentFormatRecord). A sign-in that announces a lower format
// than the recorded one, or none (0, which reads as format 1) where the
// record says 2 or more, is refused, and so is a format this program cannot
// read; a higher one it can read is taken and recorded, as is the first
// format a key file without the record sees. A failure to record is logged
// and does not refuse the sign-in. Returns the format taken.
Result<tovelcli::seal::Format> checkAccountFormat(PrivKey& priv, uint32_t announced);

// What a device whose content key is not its account's says before it ends
// (one line on standard output: what to do), then status 1.
inline constexpr char kKeyMismatchText[] =
    "此设备的内容密钥与帐号不一致：请在已登录的设备上运行 'vornctl key export 文件'，"
    "把文件复制到本机并运行 'vornctl key import 文件'，然后再启动 vorncli\n";
[[noreturn]] void contentKeyMismatch();
inline constexpr char kKeyMismatchError[] = "the content key is not the account's";

// Whether the content key matches the key check a server announced; an empty
// check (a server or account that keeps none) says nothing, and matches.
bool keyCheckMatches(const std::string& announced, const Key& contentKey);

// The content key for a new key file: the one waiting at
// privkey::PendingKeyPath(keyPath), opened with the password chosen at
// enrolment, else a new one. A pending key that does not open with it ends the
// program (one line that says why; nothing has been sent).
Key contentKeyForEnrolment(const std::string& keyPath, const Key& passHash);

// Unlock check: unlocks priv with passHash against the file's verifier (bcrypt
// in v1, derived in v2). Prints "Invalid password!" on a mismatch; any other
// failure (missing or damaged records, an unknown version) is fatal.
bool checkPassword(PrivKey& priv, const Key& passHash);

// After the first unlock of a v1 key file: rewrites it as v2 and says so once.
// A failed rewrite is logged and the handle stays v1; the next start tries
// again. Nothing happens for a v2 file.
void upgradeKeyFile(PrivKey& priv, const std::string& keyPath);

// ---- enrolment, in the order enrol() runs it ----

// What the server answered a sign-up, with the signing key it was made for.
struct SignupOutcome {
  uint64_t keyId = 0;
  uint64_t accId = 0;
  std::string email;
  Bytes signPublicKey;         // SubjectPublicKeyInfo DER, as sent
  Bytes sealedSignPrivateKey;  // PKCS #8 DER, sealed by the enrolment's sealer
};

// Makes a new signing key, seals its private key with `sealer` and sends the
// sign-up, signed with that key: the enrolment code (hex, decoded before
// anything is sent, so a bad code never reaches the server), the public key,
// the time and keyCheck (the key check of the content key the new file will
// hold). A refusal comes back as the server's error (code kKeyMismatch when
// the account holds another content key).
Result<SignupOutcome> signup(const std::string& code, const privkey::KeySealer& sealer, AccountClient& client,
                             const std::string& keyCheck = {});

// The records of a new v2 key file: makeKeyValues, then makeCryptoKeys.
Result<privkey::KeyFileRecords> makeKeyFileRecords(const privkey::KeySealer& sealer, const SignupOutcome& signedUp,
                                                   const Key& contentKey);

// The first run's enrolment: contentKeyForEnrolment, its key check, a new
// KeySealer for passHash, signup, makeKeyFileRecords, PrivKey::Create, then
// the new file is unlocked and the imported key beside it removed. Returns
// the unlocked handle. Every failure ends the program; until the server
// accepted the sign-up no file is touched. A refusal for the content key
// ends with contentKeyMismatch.
std::unique_ptr<PrivKey> enrol(const std::string& code, const Key& passHash, AccountClient& client,
                               const std::string& keyPath);

// Readers of the key file (fatal on every failure). The private keys need an
// unlocked handle.
std::string getKV(const PrivKey& priv, const std::string& name);
uint64_t getKeyId(const PrivKey& priv);
uint64_t getAccId(const PrivKey& priv);
std::string getEmail(const PrivKey& priv);
tovel::crypt::PKey getSignKey(const PrivKey& priv);
Key getEncryptKey(const PrivKey& priv);

// The same readers with their failures as values, and the record makers.
Result<std::string> getKVChecked(const PrivKey& priv, const std::string& name);
Result<uint64_t> getIdChecked(const PrivKey& priv, const std::string& name);
Result<tovel::crypt::PKey> getSignKeyChecked(const PrivKey& priv);
Result<Key> getEncryptKeyChecked(const PrivKey& priv);
// keyId, accId, email, then the sealer's records (version, derivation, verifier).
std::vector<privkey::KeyValue> makeKeyValues(const privkey::KeySealer& sealer, uint64_t keyId, uint64_t accId,
                                             const std::string& email);
// The RSA key pair, the given signing key, and contentKey wrapped under the RSA key.
Result<std::vector<privkey::CryptoKey>> makeCryptoKeys(const privkey::KeySealer& sealer,
                                                       const Bytes& signPublicKey,
                                                       const Bytes& sealedSignPrivateKey, const Key& contentKey);
// Signs in once: builds and signs Signin.Data with the current time and sends it.
Result<AccountClient::SigninReply> signinRequest(const PrivKey& priv, AccountClient& client);

}  // namespace vorncli
