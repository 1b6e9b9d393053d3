/*
 * Takes a device from a password to a verified sign-in, creating the key file on the way when
 * there is none. On a first run the content key is settled first, the server accepts a new signing
 * key next, and only then are the records written and the new file unlocked. Each connection then
 * signs a request with the key read back from that file, and the server's answer is checked
 * against the format and content key held locally. One sealer must serve a whole enrolment,
 * because the file stores the records of just one. Fallible steps return a Result, and thin
 * wrappers turn a failure into the end of the process.
 */
#include "vorncli/signin.h"

#include <google/protobuf/timestamp.pb.h>

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "tovellib/log.h"
#include "tovellib/refusal.h"
#include "tovellib/time_convert.h"
#include "tovelcli/seal/format.h"
#include "vorncli/privkey/key_transfer.h"
#include "vorncli/privkey/records.h"

namespace vorncli {
namespace {

using tovel::Fail;
namespace crypt = tovel::crypt;

using privkey::kAccIdRecord;
using privkey::kContentKeyRecord;
using privkey::kEmailRecord;
using privkey::kKeyIdRecord;
using privkey::kRsaKeyRecord;
using privkey::kSignKeyRecord;


// Unwraps a Result or ends the process with the error's message alone, so a message has to make
// sense without its code. The dereference relies on VFATAL not returning. Taking r by value lets
// the content be moved out instead of copied.
template <class T>
T orDie(Result<T> r) {
  if (!r) VFATAL("{}", r.error().msg);
  return std::move(*r);
}

// Opens a sealed PKCS #8 private key through the unlocked handle and insists
// on the record's algorithm.
Result<crypt::PKey> openPrivateKey(const PrivKey& priv, const char* name, crypt::KeyType type) {
  auto der = priv.OpenPrivateKey(name);
  if (!der) return std::unexpected(der.error());
  auto key = crypt::ParsePKCS8PrivateKey(*der, type);
  // Wiped before the parse result is looked at, so the plain key bytes in this buffer are cleared
  // whether parsing worked or not.
  crypt::Bytes& plain = *der;
  std::fill(plain.begin(), plain.end(), 0);
  if (!key) return Fail(fmt::format("{}: {}", name, key.error().msg));
  return key;
}

}  // namespace

// The same digest feeds PrivKey::Unlock, KeySealer::New and the opening of a pending imported key.
// Changing how it is made would leave existing key files unable to open with their password.
Key PassHash(std::string_view password) { return crypt::Sha256(crypt::AsBytes(password)); }

// ---- readers ----

Result<std::string> getKVChecked(const PrivKey& priv, const std::string& name) {
  privkey::KeyValue kv{name, ""};
  if (auto r = priv.GetKV(kv); !r) return Fail(fmt::format("{}: {}", name, r.error().msg));
  return kv.Value;
}

// One unsigned decimal number scanned from the start of the value (leading
// blanks and a plus sign allowed, anything after the digits ignored).
Result<uint64_t> getIdChecked(const PrivKey& priv, const std::string& name) {
  auto text = getKVChecked(priv, name);
  if (!text) return std::unexpected(text.error());
  std::string_view s = *text;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // std::from_chars accepts neither leading blanks nor a plus sign, so both are stripped first.
  // With " +42x" the blank and the plus go, 42 is read and the x is left alone.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // Covers a value without leading digits, such as an empty one or "-5", and also one too large:
  // 18446744073709551615 still fits, one more is out of range and fails here too.
  if (ec != std::errc()) return Fail(fmt::format("{}: expected a decimal number", name));
  return value;
}

Result<crypt::PKey> getSignKeyChecked(const PrivKey& priv) {
  return openPrivateKey(priv, kSignKeyRecord, crypt::KeyType::Ec);
}

Result<Key> getEncryptKeyChecked(const PrivKey& priv) { return privkey::ReadContentKey(priv); }

std::string getKV(const PrivKey& priv, const std::string& name) { return orDie(getKVChecked(priv, name)); }
uint64_t getKeyId(const PrivKey& priv) { return orDie(getIdChecked(priv, kKeyIdRecord)); }
uint64_t getAccId(const PrivKey& priv) { return orDie(getIdChecked(priv, kAccIdRecord)); }
std::string getEmail(const PrivKey& priv) { return getKV(priv, kEmailRecord); }
crypt::PKey getSignKey(const PrivKey& priv) { return orDie(getSignKeyChecked(priv)); }
Key getEncryptKey(const PrivKey& priv) { return orDie(getEncryptKeyChecked(priv)); }

// ---- unlock ----

bool checkPassword(PrivKey& priv, const Key& passHash) {
  auto r = priv.Unlock(passHash);
  if (r) return true;
  // The mismatch is recognised by its message text, so Unlock must keep returning exactly
  // kWrongPassword for it. With any other text, a mistyped password would end the program instead
  // of returning false.
  if (r.error().msg != privkey::kWrongPassword) VFATAL("{}", r.error().msg);
  std::fputs("Invalid password!\n", stdout);
  std::fflush(stdout);
  return false;
}

void upgradeKeyFile(PrivKey& priv, const std::string& keyPath) {
  if (priv.UnlockedVersion() != 1) return;
  // A failed result does not tell which format is in use, so the version is asked again below
  // before deciding what to log.
  auto r = priv.MigrateToV2();
  if (r) {
    VLOG("key file rewritten in format 2: {}", keyPath);
  } else if (priv.UnlockedVersion() == 2) {
    // Renamed into place and in use; only a step after the rename failed.
    VLOG("key file rewritten in format 2: {} ({})", keyPath, r.error().msg);
  } else {
    VLOG("key file rewrite in format 2 failed: {}", r.error().msg);
  }
}

// ---- enrolment ----

namespace {

// A new private key's public half, and its private half (PKCS#8) sealed
// under the key file's password as record `record`; the plain DER is wiped.
struct SealedKeyPair {
  Bytes publicKey;
  // Seal is given the record name, and OpenPrivateKey passes the name it looked up to the sealer's
  // Open, so this blob belongs under the record it was sealed for.
  Bytes sealedPrivateKey;
};
Result<SealedKeyPair> sealKeyPair(const privkey::KeySealer& sealer, std::string_view record, const EVP_PKEY* key) {
  auto pub = crypt::MarshalPKIXPublicKey(key);
  if (!pub) return std::unexpected(pub.error());
  auto der = crypt::MarshalPKCS8PrivateKey(key);
  if (!der) return std::unexpected(der.error());
  auto sealed = sealer.Seal(record, *der);
  // Cleared before the check on the next line, so a failed seal does not skip the wipe.
  std::fill(der->begin(), der->end(), 0);
  if (!sealed) return std::unexpected(sealed.error());
  return SealedKeyPair{std::move(*pub), std::move(*sealed)};
}

}  // namespace

Result<SignupOutcome> signup(const std::string& code, const privkey::KeySealer& sealer, AccountClient& client,
                             const std::string& keyCheck) {
  // The key pair is made and sealed before the request exists, so a failure in either leaves the
  // server without a key that this device could not store.
  auto signKey = crypt::NewSigningKey();
  if (!signKey) return std::unexpected(signKey.error());
  auto pair = sealKeyPair(sealer, kSignKeyRecord, signKey->get());
  if (!pair) return std::unexpected(pair.error());
  // Decoded before anything is sent: a bad code never reaches the server.
  auto codeBytes = crypt::HexDecode(code);
  if (!codeBytes) return std::unexpected(codeBytes.error());

  proto::Signup_Data data;
  data.set_publickey(pair->publicKey.data(), pair->publicKey.size());
  data.set_code(codeBytes->data(), codeBytes->size());
  tovel::SetTimestamp(data.mutable_time(), tovel::WallClockNow());
  data.set_keycheck(keyCheck);
  std::string bytes;
  if (!data.SerializeToString(&bytes)) return Fail("signup: cannot encode the request");
  // The signature covers the bytes serialized just above. Nothing may change data between that
  // step and the call to the client, or the signature would no longer match what is handed over.
  auto sig = crypt::Sign(crypt::AsBytes(bytes), signKey->get());
  if (!sig) return std::unexpected(sig.error());
  auto reply = client.Signup(data, std::string(sig->begin(), sig->end()));
  if (!reply) return std::unexpected(reply.error());
  // The plain signing key ends with this function. Only its public half and the sealed private
  // half go on, and later sign-ins open it from the key file.
  return SignupOutcome{reply->keyId, reply->accId, reply->email, std::move(pair->publicKey),
                       std::move(pair->sealedPrivateKey)};
}

std::vector<privkey::KeyValue> makeKeyValues(const privkey::KeySealer& sealer, uint64_t keyId,
                                             uint64_t accId, const std::string& email) {
  std::vector<privkey::KeyValue> kvs{
      {kKeyIdRecord, std::to_string(keyId)},
      {kAccIdRecord, std::to_string(accId)},
      {kEmailRecord, email},
  };
  // These records let a later Unlock rebuild the sealer from the password, so they must come from
  // the same sealer that sealed the private keys.
  for (privkey::KeyValue& kv : sealer.KeyValues()) kvs.push_back(std::move(kv));
  return kvs;
}

Result<std::vector<privkey::CryptoKey>> makeCryptoKeys(const privkey::KeySealer& sealer, const Bytes& signPublicKey,
                                                       const Bytes& sealedSignPrivateKey, const Key& contentKey) {
  auto rsa = crypt::NewRsaKey();
  if (!rsa) return std::unexpected(rsa.error());
  auto rsaPair = sealKeyPair(sealer, kRsaKeyRecord, rsa->get());
  if (!rsaPair) return std::unexpected(rsaPair.error());
  // The content key is wrapped under the RSA key, not sealed with the password directly. Reading
  // it back therefore needs the RSA private key, which in turn needs the password.
  auto wrapped = privkey::WrapContentKey(rsa->get(), contentKey);
  if (!wrapped) return std::unexpected(wrapped.error());
  return std::vector<privkey::CryptoKey>{
      {kRsaKeyRecord, std::move(rsaPair->publicKey), std::move(rsaPair->sealedPrivateKey)},
      {kSignKeyRecord, signPublicKey, sealedSignPrivateKey},
      {kContentKeyRecord, {}, std::move(*wrapped)},
  };
}

// The signing key in signedUp is already sealed, so sealer has to be the one that was passed to
// signup. With another one the file would hold a private key that its own records cannot open.
Result<privkey::KeyFileRecords> makeKeyFileRecords(const privkey::KeySealer& sealer, const SignupOutcome& signedUp,
                                                   const Key& contentKey) {
  auto keys = makeCryptoKeys(sealer, signedUp.signPublicKey, signedUp.sealedSignPrivateKey, contentKey);
  if (!keys) return std::unexpected(keys.error());
  return privkey::KeyFileRecords{makeKeyValues(sealer, signedUp.keyId, signedUp.accId, signedUp.email),
                                 std::move(*keys)};
}

Key contentKeyForEnrolment(const std::string& keyPath, const Key& passHash) {
  const std::string pending = privkey::PendingKeyPath(keyPath);
  // Tests only that the file exists. One that is there but cannot be read or parsed is fatal
  // below, and is not quietly replaced by a new key.
  if (::access(pending.c_str(), F_OK) != 0) return crypt::NewEncryptionKey();
  auto text = privkey::ReadKeyTransferFile(pending);
  if (!text) VFATAL("{}", text.error().msg);
  auto key = privkey::OpenSealedContentKey(privkey::SealedKeyKind::Pending, *text, passHash);
  if (!key) {
    // Only a wrong password gets the advice on standard output: use the password given to 'vornctl
    // key import', or delete the imported key and import it again. Other failures are not cured by
    // retyping, so they just log their cause.
    if (key.error().msg == privkey::kWrongPassword) {
      std::fputs("密码与 'vornctl key import' 时输入的不一致：请用同一密码，或删除导入的内容密钥后重新导入\n", stdout);
      std::fflush(stdout);
      VFATAL("{}: does not open with this password", pending);
    }
    VFATAL("{}: {}", pending, key.error().msg);
  }
  return *key;
}

std::unique_ptr<PrivKey> enrol(const std::string& code, const Key& passHash, AccountClient& client,
                               const std::string& keyPath) {
  // Decided before anything is sent: the enrolment carries its key check.
  Key content = contentKeyForEnrolment(keyPath, passHash);
  const std::string check = orDie(privkey::KeyCheckOf(content));
  // New key files are v2: one derivation seals both private keys.
  auto sealer = orDie(privkey::KeySealer::New(passHash));
  auto signedUp = signup(code, sealer, client, check);
  if (!signedUp) {  // the key file is not touched
    // contentKeyMismatch does not return, so the line after it handles the other refusals and
    // failures.
    if (signedUp.error().code == tovel::refusal::kKeyMismatch) contentKeyMismatch();
    VFATAL("{}", signedUp.error().msg);
  }
  auto records = orDie(makeKeyFileRecords(sealer, *signedUp, content));
  // The records now hold the key in wrapped form, and signin() reads it back from the file, so
  // this copy is no longer needed.
  content.fill(0);
  auto created = PrivKey::Create(keyPath, records);
  if (!created) VFATAL("key file {}: {}", keyPath, created.error().msg);
  std::unique_ptr<PrivKey> priv = std::move(*created);
  // Signing in needs an unlocked handle. This also proves that the written file opens with the
  // password before the imported key is deleted; a failure up to here leaves that key in place.
  if (auto r = priv->Unlock(passHash); !r) VFATAL("{}", r.error().msg);
  // The key file holds the imported key now.
  ::unlink(privkey::PendingKeyPath(keyPath).c_str());
  return priv;
}

// ---- sign-in ----

Result<AccountClient::SigninReply> signinRequest(const PrivKey& priv, AccountClient& client) {
  proto::Signin_Data data;
  auto keyId = getIdChecked(priv, kKeyIdRecord);
  if (!keyId) return std::unexpected(keyId.error());
  data.set_keyid(*keyId);
  tovel::SetTimestamp(data.mutable_time(), tovel::WallClockNow());
  std::string bytes;
  if (!data.SerializeToString(&bytes)) return Fail("signin: cannot encode the request");
  // Opened anew for each request and dropped on return, which is why the handle must stay unlocked
  // between connections.
  auto key = getSignKeyChecked(priv);
  if (!key) return std::unexpected(key.error());
  auto sig = crypt::Sign(crypt::AsBytes(bytes), key->get());
  if (!sig) return std::unexpected(sig.error());
  return client.Signin(data, std::string(sig->begin(), sig->end()));
}

// Only the two refusals that concern the key itself are final. An unlisted code, and so a new one,
// counts as transient. A content key mismatch is not decided here but by signin().
SigninFailure classifySigninFailure(const tovel::Error& err) {
  switch (err.code) {
    case tovel::refusal::kUnknownKey:
    case tovel::refusal::kBadSignature: return SigninFailure::ForGood;
    default: return SigninFailure::Transient;
  }
}

Result<tovelcli::seal::Format> checkAccountFormat(PrivKey& priv, uint32_t announced) {
  auto known = tovelcli::seal::FormatOf(announced);
  if (!known) return Fail(fmt::format("the server announced content format {}, which this client cannot read: "
                                      "sign-in refused",
                                      announced));
  const uint32_t effective = static_cast<uint32_t>(*known);
  auto recorded = priv.ContentFormat();
  if (!recorded) return std::unexpected(recorded.error());
  // With format 2 recorded and 0 announced, effective is 1, and 1 < 2 refuses. The message is
  // built from announced, so it can tell "no content format" from "content format 1".
  if (*recorded && effective < **recorded) {
    const std::string said = announced == 0 ? std::string("no content format") : fmt::format("content format {}", announced);
    return Fail(fmt::format("the server announced {} for an account of format {}: sign-in refused", said, **recorded));
  }
  // Writes only when there is no record or the format rises: 1 recorded and 2 taken stores 2,
  // while 2 and 2 writes nothing. The record is thus never lowered here.
  if (!*recorded || effective > **recorded) {
    if (auto r = priv.RecordContentFormat(effective); !r)
      VLOG("key file: the content format {} is not recorded: {}", effective, r.error().msg);
  }
  return *known;
}

// Declaring a destructor also removes the implicit move constructor, so returning a SignedIn
// copies the key, and each copy wipes its own.
SignedIn::~SignedIn() { contentKey.fill(0); }

std::expected<SignedIn, SigninFailed> signin(const std::string& code, const Key& passHash, AccountClient& client,
                                             KeyFile& keyFile) {
  PrivKey* privp;
  {
    // Held through the whole enrolment, network request included. A second task waits here, then
    // finds priv set and does not enrol again. The raw pointer is used after the lock is released,
    // so the handle must not be replaced later.
    std::lock_guard lock(keyFile.enrolMu);
    if (!keyFile.priv) keyFile.priv = enrol(code, passHash, client, keyFile.keyPath);
    privp = keyFile.priv.get();
  }
  PrivKey& priv = *privp;
  auto who = signinRequest(priv, client);
  if (!who) return std::unexpected(SigninFailed{who.error(), classifySigninFailure(who.error())});
  // Nothing else is sent before the format is accepted.
  auto format = checkAccountFormat(priv, who->format);
  if (!format) return std::unexpected(SigninFailed{format.error(), SigninFailure::Transient});
  // The values follow the member order of SignedIn. getEncryptKey is one of the fatal readers, so
  // an unreadable content key ends the program here and is not returned as a SigninFailed.
  SignedIn in{std::move(who->nickname), std::move(who->label), std::move(who->keyCheck), *format,
              getEncryptKey(priv)};
  if (!keyCheckMatches(in.keyCheck, in.contentKey))
    return std::unexpected(SigninFailed{tovel::Error{kKeyMismatchError}, SigninFailure::ForGood, true});
  return in;
}

void endSignin(const SigninFailed& failed) {
  if (failed.keyMismatch) contentKeyMismatch();
  VFATAL("{}", failed.error.msg);
}

bool keyCheckMatches(const std::string& announced, const Key& contentKey) {
  if (announced.empty()) return true;
  auto mine = privkey::KeyCheckOf(contentKey);
  // If the local key check cannot be computed, the answer is false, which signin() treats as a
  // mismatch for good.
  return mine && *mine == announced;
}

void contentKeyMismatch() {
  std::fputs(kKeyMismatchText, stdout);
  // Flushed before VFATAL ends the process, so the advice does not depend on buffers being written
  // out at exit.
  std::fflush(stdout);
  VFATAL("{}", kKeyMismatchError);
}

}  // namespace vorncli
