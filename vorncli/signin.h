// Sign-up, sign-in and the unlock check, with the readers of the key file.
//
// Enrolment and sign-in run in the sign-in task of a connection and talk to
// the server through an AccountClient (the connection's FtpClient in the
// program, a fake in tests). The unlock check runs in the main flow before any
// connection is made, so a wrong password never reaches the server.
//
// Every failure here is fatal (one log line, status 1) except a password
// mismatch in checkPassword and a failed rewrite in upgradeKeyFile. The *Checked variants return the same failures as
// values; the fatal functions are thin wrappers over them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "tovellib/error.h"
#include "tovellib/proto/packet.pb.h"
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

// The mount step: given the nickname and the key label, prints the banner and
// mounts; returns when the volume is unmounted.
using RunFs = std::function<void(const std::string& nickname, const std::string& label)>;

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

// Given a failed sign-in: true when the caller takes it over (and logs it),
// false to end the program (one log line, status 1).
using SigninRetry = std::function<bool(const tovel::Error&, SigninFailure)>;

// passHash: SHA-256 of the password bytes as typed.
Key PassHash(std::string_view password);

// The body of a connection's sign-in task: enrols on the first connection of a
// first run (writing a v2 key file and unlocking it; the content key is the
// one "vornctl key import" left beside the key file, if any, else a new one),
// signs in, puts the content key in contentKey (runfs makes the sealing layer
// with it) and calls runfs. Returns after runfs returned. A present
// keyFile.priv must be unlocked. A content key that is not the account's (the
// server refuses the enrolment for it, or announces another key check at
// sign-in) ends the program with contentKeyMismatch.
// The content format the server announces is checked against the key file
// before anything else is sent (checkAccountFormat).
// A failed sign-in (the request, the format check, the key check) ends the
// program, unless retry accepts it: then signin returns without calling runfs.
void signin(const std::string& code, const Key& passHash, AccountClient& client, KeyFile& keyFile,
            Key& contentKey, const RunFs& runfs, const SigninRetry& retry = {});

// The content format of the account is the client's to know: the key file
// records it (kContentFormatRecord). A sign-in that announces a lower format
// than the recorded one, or none (0, which reads as format 1) where the
// record says 2 or more, is refused, and so is a format this program cannot
// read; a higher one it can read is taken and recorded, as is the first
// format a key file without the record sees. A failure to record is logged
// and does not refuse the sign-in.
Result<void> checkAccountFormat(PrivKey& priv, uint32_t announced);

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

// Steps handed to PrivKey::SignupAndInit; every private key they make is
// sealed by `sealer`, which must outlive the steps.
// keyCheck: the key check of the content key the new file will hold (sent
// with the enrolment).
privkey::SignupStep signupFn(const std::string& code, const privkey::KeySealer& sealer, AccountClient& client,
                             const std::string& keyCheck = {});
privkey::InitKvsStep initKvsFn(const privkey::KeySealer& sealer);
privkey::InitCryptoKeysStep initCryptoKeysFn(const privkey::KeySealer& sealer, const Key& contentKey);

// Readers of the key file (fatal on every failure). The private keys need an
// unlocked handle.
std::string getKV(const PrivKey& priv, const std::string& name);
uint64_t getKeyId(const PrivKey& priv);
uint64_t getAccId(const PrivKey& priv);
std::string getEmail(const PrivKey& priv);
tovel::crypt::PKey getSignKey(const PrivKey& priv);
Key getEncryptKey(const PrivKey& priv);

// The same readers and steps with their failures as values.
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
