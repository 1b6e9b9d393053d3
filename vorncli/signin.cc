#include "vorncli/signin.h"

#include <google/protobuf/timestamp.pb.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "tovellib/log.h"

namespace vorncli {
namespace {

using tovel::Fail;
namespace crypt = tovel::crypt;

constexpr char kKeyId[] = "keyId";
constexpr char kAccId[] = "accId";
constexpr char kEmail[] = "email";
constexpr char kVerifier[] = "passHashAndBcrypt";
constexpr char kRsaKey[] = "rsa-oaep";
constexpr char kSignKey[] = "ecdsa-sign";
constexpr char kContentKey[] = "aes-gcm";

void setNow(google::protobuf::Timestamp* ts) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  ts->set_seconds(ns / 1'000'000'000);
  ts->set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
}

crypt::ByteView view(const Key& k) { return {k.data(), k.size()}; }

template <class T>
T orDie(Result<T> r) {
  if (!r) VFATAL("{}", r.error().msg);
  return std::move(*r);
}

// Opens a sealed PKCS #8 private key and insists on the record's algorithm.
Result<crypt::PKey> openPrivateKey(const PrivKey& priv, const char* name, const Key& passHash,
                                   crypt::KeyType type) {
  privkey::CryptoKey rec{name, {}, {}};
  if (auto r = priv.GetKey(rec); !r) return Fail(fmt::format("{}: {}", name, r.error().msg));
  auto der = crypt::Decrypt(rec.PrivateKey, passHash);
  if (!der) return Fail(fmt::format("{}: {}", name, der.error().msg));
  auto key = crypt::ParsePKCS8PrivateKey(*der, type);
  crypt::Bytes& plain = *der;
  std::fill(plain.begin(), plain.end(), 0);
  if (!key) return Fail(fmt::format("{}: {}", name, key.error().msg));
  return key;
}

}  // namespace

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
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc()) return Fail(fmt::format("{}: expected a decimal number", name));
  return value;
}

Result<Bytes> getPassHashAndBcryptChecked(const PrivKey& priv) {
  auto text = getKVChecked(priv, kVerifier);
  if (!text) return std::unexpected(text.error());
  auto bytes = crypt::HexDecode(*text);
  if (!bytes) return Fail(fmt::format("{}: {}", kVerifier, bytes.error().msg));
  return bytes;
}

Result<crypt::PKey> getSignKeyChecked(const PrivKey& priv, const Key& passHash) {
  return openPrivateKey(priv, kSignKey, passHash, crypt::KeyType::Ec);
}

Result<Key> getEncryptKeyChecked(const PrivKey& priv, const Key& passHash) {
  privkey::CryptoKey wrapped{kContentKey, {}, {}};
  if (auto r = priv.GetKey(wrapped); !r) return Fail(fmt::format("{}: {}", kContentKey, r.error().msg));
  auto rsa = openPrivateKey(priv, kRsaKey, passHash, crypt::KeyType::Rsa);
  if (!rsa) return std::unexpected(rsa.error());
  auto plain = crypt::DecryptOAEP(rsa->get(), wrapped.PrivateKey, crypt::AsBytes(kContentKeyLabel));
  if (!plain) return Fail(fmt::format("{}: {}", kContentKey, plain.error().msg));
  // A content key of another size is none this program wrote: never use it.
  if (plain->size() != Key{}.size()) {
    std::fill(plain->begin(), plain->end(), 0);
    return Fail(fmt::format("{}: content key has {} bytes, want 32", kContentKey, plain->size()));
  }
  Key key;
  std::copy(plain->begin(), plain->end(), key.begin());
  std::fill(plain->begin(), plain->end(), 0);
  return key;
}

std::string getKV(const PrivKey& priv, const std::string& name) { return orDie(getKVChecked(priv, name)); }
uint64_t getKeyId(const PrivKey& priv) { return orDie(getIdChecked(priv, kKeyId)); }
uint64_t getAccId(const PrivKey& priv) { return orDie(getIdChecked(priv, kAccId)); }
std::string getEmail(const PrivKey& priv) { return getKV(priv, kEmail); }
Bytes getPassHashAndBcrypt(const PrivKey& priv) { return orDie(getPassHashAndBcryptChecked(priv)); }
crypt::PKey getSignKey(const PrivKey& priv, const Key& passHash) {
  return orDie(getSignKeyChecked(priv, passHash));
}
Key getEncryptKey(const PrivKey& priv, const Key& passHash) { return orDie(getEncryptKeyChecked(priv, passHash)); }

// ---- unlock ----

bool checkPassword(const PrivKey& priv, const Key& passHash) {
  Bytes verifier = getPassHashAndBcrypt(priv);
  std::string_view hash(reinterpret_cast<const char*>(verifier.data()), verifier.size());
  if (crypt::BcryptCompare(hash, view(passHash))) return true;
  std::fputs("Invalid password!\n", stdout);
  std::fflush(stdout);
  return false;
}

// ---- enrolment ----

privkey::SignupStep signupFn(const std::string& code, const Key& passHash, AccountClient& client) {
  return [code, passHash, &client]() -> Result<privkey::SignupOutcome> {
    auto signKey = crypt::NewSigningKey();
    if (!signKey) return std::unexpected(signKey.error());
    auto pub = crypt::MarshalPKIXPublicKey(signKey->get());
    if (!pub) return std::unexpected(pub.error());
    auto der = crypt::MarshalPKCS8PrivateKey(signKey->get());
    if (!der) return std::unexpected(der.error());
    auto sealed = crypt::Encrypt(*der, passHash);
    std::fill(der->begin(), der->end(), 0);
    if (!sealed) return std::unexpected(sealed.error());
    // Decoded before anything is sent: a bad code never reaches the server.
    auto codeBytes = crypt::HexDecode(code);
    if (!codeBytes) return std::unexpected(codeBytes.error());

    proto::Signup_Data data;
    data.set_publickey(pub->data(), pub->size());
    data.set_code(codeBytes->data(), codeBytes->size());
    setNow(data.mutable_time());
    std::string bytes;
    if (!data.SerializeToString(&bytes)) return Fail("signup: cannot encode the request");
    auto sig = crypt::Sign(crypt::AsBytes(bytes), signKey->get());
    if (!sig) return std::unexpected(sig.error());
    auto reply = client.Signup(data, std::string(sig->begin(), sig->end()));
    if (!reply) return std::unexpected(reply.error());
    return privkey::SignupOutcome{reply->keyId, reply->accId, reply->email, std::move(*pub), std::move(*sealed)};
  };
}

Result<std::vector<privkey::KeyValue>> makeKeyValues(const Key& passHash, uint64_t keyId, uint64_t accId,
                                                     const std::string& email, int bcryptCost) {
  auto hash = crypt::BcryptGenerate(view(passHash), bcryptCost);
  if (!hash) return std::unexpected(hash.error());
  return std::vector<privkey::KeyValue>{
      {kKeyId, std::to_string(keyId)},
      {kAccId, std::to_string(accId)},
      {kEmail, email},
      {kVerifier, crypt::HexEncode(crypt::AsBytes(*hash))},
  };
}

Result<std::vector<privkey::CryptoKey>> makeCryptoKeys(const Key& passHash, const Bytes& signPublicKey,
                                                       const Bytes& sealedSignPrivateKey) {
  auto rsa = crypt::NewRsaKey();
  if (!rsa) return std::unexpected(rsa.error());
  auto rsaPub = crypt::MarshalPKIXPublicKey(rsa->get());
  if (!rsaPub) return std::unexpected(rsaPub.error());
  auto rsaDer = crypt::MarshalPKCS8PrivateKey(rsa->get());
  if (!rsaDer) return std::unexpected(rsaDer.error());
  auto rsaSealed = crypt::Encrypt(*rsaDer, passHash);
  std::fill(rsaDer->begin(), rsaDer->end(), 0);
  if (!rsaSealed) return std::unexpected(rsaSealed.error());
  Key content = crypt::NewEncryptionKey();
  auto wrapped = crypt::EncryptOAEP(rsa->get(), view(content), crypt::AsBytes(kContentKeyLabel));
  std::fill(content.begin(), content.end(), 0);
  if (!wrapped) return std::unexpected(wrapped.error());
  return std::vector<privkey::CryptoKey>{
      {kRsaKey, std::move(*rsaPub), std::move(*rsaSealed)},
      {kSignKey, signPublicKey, sealedSignPrivateKey},
      {kContentKey, {}, std::move(*wrapped)},
  };
}

privkey::InitKvsStep initKvsFn(const Key& passHash) {
  return [passHash](uint64_t keyId, uint64_t accId, const std::string& email)
             -> Result<std::vector<privkey::KeyValue>> {
    return orDie(makeKeyValues(passHash, keyId, accId, email, kBcryptCost));
  };
}

privkey::InitCryptoKeysStep initCryptoKeysFn(const Key& passHash) {
  return [passHash](const Bytes& pub, const Bytes& sealed) -> Result<std::vector<privkey::CryptoKey>> {
    return orDie(makeCryptoKeys(passHash, pub, sealed));
  };
}

// ---- sign-in ----

Result<std::pair<std::string, std::string>> signinRequest(const PrivKey& priv, const Key& passHash,
                                                          AccountClient& client) {
  proto::Signin_Data data;
  auto keyId = getIdChecked(priv, kKeyId);
  if (!keyId) return std::unexpected(keyId.error());
  data.set_keyid(*keyId);
  setNow(data.mutable_time());
  std::string bytes;
  if (!data.SerializeToString(&bytes)) return Fail("signin: cannot encode the request");
  auto key = getSignKeyChecked(priv, passHash);
  if (!key) return std::unexpected(key.error());
  auto sig = crypt::Sign(crypt::AsBytes(bytes), key->get());
  if (!sig) return std::unexpected(sig.error());
  return client.Signin(data, std::string(sig->begin(), sig->end()));
}

void signin(const std::string& code, const Key& passHash, AccountClient& client, KeyFile& keyFile,
            Key& contentKey, const RunFs& runfs, const SigninRetry& retry) {
  const PrivKey* privp;
  {
    std::lock_guard lock(keyFile.enrolMu);
    if (!keyFile.priv) {
      keyFile.priv = PrivKey::SignupAndInit(keyFile.keyPath, signupFn(code, passHash, client),
                                            initKvsFn(passHash), initCryptoKeysFn(passHash));
    }
    privp = keyFile.priv.get();
  }
  const PrivKey& priv = *privp;
  auto who = signinRequest(priv, passHash, client);
  if (!who) {
    if (!retry || !retry(who.error())) VFATAL("{}", who.error().msg);
    VLOG("sign-in: {}", who.error().msg);
    return;
  }
  contentKey = getEncryptKey(priv, passHash);
  client.SetupKey(&contentKey);
  runfs(who->first, who->second);
}

}  // namespace vorncli
