#include "vorncli/signin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "vorncli/privkey/key_transfer.h"
#include "vorncli/privkey/records.h"
#include "vorncli/privkey/replace_file.h"
#include "vorncli/privkey/testing/key_file_testing.h"

namespace vorncli {
namespace {

namespace fs = std::filesystem;
namespace crypt = tovel::crypt;
namespace keytest = privkey::keytest;
using privkey::CryptoKey;
using privkey::KeySealer;
using privkey::KeyValue;

crypt::ByteView View(const std::string& s) { return crypt::AsBytes(s); }

// The cheapest derivation a key file may record: enough for tests.
constexpr crypt::ScryptParams kCheapScrypt{uint64_t{1} << 10, 8, 1};

// A server that checks every signature like the real one and records requests.
class FakeAccount : public AccountClient {
 public:
  Result<SignupReply> Signup(const proto::Signup_Data& data, const std::string& sign) override {
    ++signups;
    lastSignup = data;
    auto pub = crypt::ParsePKIXPublicKey(crypt::AsBytes(data.publickey()), crypt::KeyType::Ec);
    if (!pub) return tovel::Fail("bad public key");
    if (!crypt::Verify(View(data.SerializeAsString()), View(sign), pub->get())) return tovel::Fail("errno=-10002");
    signPublicKey = crypt::Bytes(data.publickey().begin(), data.publickey().end());
    if (refuse) return tovel::Fail("errno=-10001");
    if (!keyCheck.empty() && data.keycheck() != keyCheck) return std::unexpected(tovel::Error{"errno=-10020", -10020});
    return SignupReply{keyId, 7, "who@example.org"};
  }
  Result<SigninReply> Signin(const proto::Signin_Data& data, const std::string& sign) override {
    ++signins;
    lastSignin = data;
    auto pub = crypt::ParsePKIXPublicKey(signPublicKey, crypt::KeyType::Ec);
    if (!pub || !crypt::Verify(View(data.SerializeAsString()), View(sign), pub->get()))
      return tovel::Fail("errno=-10003");
    if (data.keyid() != keyId) return tovel::Fail("errno=-10004");
    if (!signinFails.empty()) return std::unexpected(tovel::Error{signinFails, signinCode});
    return SigninReply{"nick", "laptop", keyCheck, format};
  }

  int signups = 0, signins = 0;
  bool refuse = false;
  uint64_t keyId = 42;      // handed out at sign-up, expected at sign-in
  std::string signinFails;  // when set, every sign-in fails with this text
  int32_t signinCode = 0;   // ... and this refusal code
  uint32_t format = 2;      // the content format announced at sign-in
  // The account's key check: announced at sign-in; an enrolment with
  // another one is refused as the server does. Empty: none kept.
  std::string keyCheck;
  proto::Signup_Data lastSignup;
  proto::Signin_Data lastSignin;
  crypt::Bytes signPublicKey;
};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SigninTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("signin_test." + std::to_string(getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    keyPath_ = dir_ / "vorn.key";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A complete v2 key file as enrolment writes it (with a cheap derivation),
  // its handle unlocked as after enrolment.
  std::unique_ptr<PrivKey> Enrol(const Key& passHash) {
    auto sealer = KeySealer::New(passHash, kCheapScrypt);
    EXPECT_TRUE(sealer);
    auto outcome = signup("0aFF", *sealer, server_);
    EXPECT_TRUE(outcome) << outcome.error().msg;
    auto records = makeKeyFileRecords(*sealer, *outcome, crypt::NewEncryptionKey());
    EXPECT_TRUE(records) << records.error().msg;
    auto priv = PrivKey::Create(keyPath_, *records);
    EXPECT_TRUE(priv) << priv.error().msg;
    EXPECT_TRUE((*priv)->Unlock(passHash));
    return std::move(*priv);
  }

  // A v1 key file as earlier enrolments wrote it, for an account the fake
  // server knows.
  keytest::AccountSecrets EnrolV1(const Key& passHash) {
    auto secrets = keytest::AccountSecrets::Make();
    auto r = keytest::WriteV1File(keyPath_, secrets, passHash);
    EXPECT_TRUE(r) << r.error().msg;
    server_.signPublicKey = secrets.ecPublic;
    server_.keyId = UINT64_MAX;  // what WriteV1File records
    return secrets;
  }

  // A new handle on the key file, as a later start opens it (locked).
  std::unique_ptr<PrivKey> Reopen() {
    auto priv = PrivKey::Open(keyPath_);
    EXPECT_TRUE(priv);
    return priv ? std::move(*priv) : nullptr;
  }

  // Overwrites one crypto_keys record's private key behind the handle's back.
  void SetPrivateKey(const char* name, const crypt::Bytes& value) {
    std::string error;
    ASSERT_TRUE(keytest::Exec(keyPath_, "UPDATE crypto_keys SET private_key = X'" + crypt::HexEncode(value) +
                                            "' WHERE name = '" + name + "'",
                              &error))
        << error;
  }

  std::vector<std::string> Rows(const std::string& sql) { return keytest::Query(keyPath_, sql); }

  // The sign-in task before the first mount: a failed sign-in ends the program.
  void SigninOrEnd(const std::string& code, const Key& passHash, KeyFile& keyFile) {
    auto in = signin(code, passHash, server_, keyFile);
    if (!in) endSignin(in.error());
  }

  FakeAccount server_;
  fs::path dir_, keyPath_;
};

TEST_F(SigninTest, SignupSendsASignedRequestWithTheDecodedCode) {
  Key passHash = PassHash("pw");
  auto sealer = KeySealer::New(passHash, kCheapScrypt);
  ASSERT_TRUE(sealer);
  auto outcome = signup("0aFF10", *sealer, server_);
  ASSERT_TRUE(outcome) << outcome.error().msg;
  EXPECT_EQ(server_.lastSignup.code(), std::string("\x0a\xff\x10", 3));
  EXPECT_NEAR(server_.lastSignup.time().seconds(), NowSeconds(), 5);
  EXPECT_EQ(outcome->keyId, 42u);
  EXPECT_EQ(outcome->accId, 7u);
  EXPECT_EQ(outcome->email, "who@example.org");
  EXPECT_EQ(outcome->signPublicKey, server_.signPublicKey);
  // The private key is sealed by the sealer for its own record, not under
  // passHash, and is the pair of the public key.
  EXPECT_FALSE(crypt::Decrypt(outcome->sealedSignPrivateKey, passHash));
  EXPECT_FALSE(sealer->Open(privkey::kRsaKeyRecord, outcome->sealedSignPrivateKey));
  auto der = sealer->Open(privkey::kSignKeyRecord, outcome->sealedSignPrivateKey);
  ASSERT_TRUE(der);
  auto priv = crypt::ParsePKCS8PrivateKey(*der, crypt::KeyType::Ec);
  ASSERT_TRUE(priv);
  EXPECT_EQ(*crypt::MarshalPKIXPublicKey(priv->get()), outcome->signPublicKey);
}

TEST_F(SigninTest, CodeDecoding) {
  struct Case {
    std::string code;
    std::optional<std::string> sent;  // nullopt: refused before anything is sent
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"abCD", std::string("\xab\xcd", 2)},
      {"ABCD", std::string("\xab\xcd", 2)},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"12 4", std::nullopt},
  };
  auto sealer = KeySealer::New(PassHash("pw"), kCheapScrypt);
  ASSERT_TRUE(sealer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakeAccount server;
    auto outcome = signup(c.code, *sealer, server);
    if (c.sent) {
      EXPECT_TRUE(outcome);
      EXPECT_EQ(server.lastSignup.code(), *c.sent);
    } else {
      EXPECT_FALSE(outcome);
      EXPECT_EQ(server.signups, 0);
    }
  }
}

TEST_F(SigninTest, EnrolmentWritesAV2KeyFile) {
  Key passHash = PassHash("correct horse");
  auto priv = Enrol(passHash);
  EXPECT_EQ(*priv->Version(), 2);
  EXPECT_EQ(getKeyId(*priv), 42u);
  EXPECT_EQ(getAccId(*priv), 7u);
  EXPECT_EQ(getEmail(*priv), "who@example.org");
  // The identifiers, then the derivation and its verifier; no bcrypt verifier.
  EXPECT_EQ(Rows("SELECT name FROM key_values ORDER BY rowid"),
            (std::vector<std::string>{"keyId", "accId", "email", "version", "kdf", "kdfN", "kdfR", "kdfP", "kdfSalt",
                                      "passVerifier"}));
  EXPECT_EQ(Rows("SELECT name, public_key IS NULL FROM crypto_keys ORDER BY rowid"),
            (std::vector<std::string>{"rsa-oaep|0", "ecdsa-sign|0", "aes-gcm|1"}));
  // Each private key has a nonce of its own, and neither opens the v1 way.
  CryptoKey rsa{"rsa-oaep", {}, {}}, ec{"ecdsa-sign", {}, {}}, wrapped{"aes-gcm", {}, {}};
  ASSERT_TRUE(priv->GetKey(rsa) && priv->GetKey(ec) && priv->GetKey(wrapped));
  EXPECT_NE(crypt::Bytes(rsa.PrivateKey.begin(), rsa.PrivateKey.begin() + 12),
            crypt::Bytes(ec.PrivateKey.begin(), ec.PrivateKey.begin() + 12));
  EXPECT_FALSE(crypt::Decrypt(rsa.PrivateKey, passHash));
  EXPECT_FALSE(crypt::Decrypt(ec.PrivateKey, passHash));
  EXPECT_EQ(wrapped.PrivateKey.size(), 256u);
}

// Files of both formats unlock with the right password only, and sign in with
// the keys they hold.
TEST_F(SigninTest, V1AndV2KeyFilesUnlockAndSignIn) {
  const Key passHash = PassHash("correct horse");
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    fs::remove(keyPath_);
    server_ = FakeAccount{};
    std::optional<Key> content;
    if (version == 1) content = EnrolV1(passHash).contentKey;
    else Enrol(passHash);

    auto priv = Reopen();
    ASSERT_TRUE(priv);
    EXPECT_EQ(*priv->Version(), version);
    // A locked handle opens no private key and sends nothing.
    EXPECT_FALSE(getSignKeyChecked(*priv));
    EXPECT_FALSE(getEncryptKeyChecked(*priv));
    EXPECT_FALSE(signinRequest(*priv, server_));
    EXPECT_EQ(server_.signins, 0);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(checkPassword(*priv, PassHash("wrong")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid password!\n");
    EXPECT_EQ(priv->UnlockedVersion(), 0);
    EXPECT_TRUE(checkPassword(*priv, passHash));
    EXPECT_EQ(priv->UnlockedVersion(), version);

    auto who = signinRequest(*priv, server_);
    ASSERT_TRUE(who) << who.error().msg;
    EXPECT_EQ(who->nickname, "nick");
    EXPECT_EQ(who->label, "laptop");
    EXPECT_EQ(server_.lastSignin.keyid(), server_.keyId);
    EXPECT_NEAR(server_.lastSignin.time().seconds(), NowSeconds(), 5);
    auto key = getEncryptKeyChecked(*priv);
    ASSERT_TRUE(key) << key.error().msg;
    if (content) {
      EXPECT_EQ(*key, *content);
    }
  }
}

TEST_F(SigninTest, AV1KeyFileIsRewrittenAsV2OnceAfterItsFirstUnlock) {
  const Key passHash = PassHash("pw");
  const Key content = EnrolV1(passHash).contentKey;
  auto priv = Reopen();
  ASSERT_TRUE(checkPassword(*priv, passHash));

  ::testing::internal::CaptureStderr();
  upgradeKeyFile(*priv, keyPath_.string());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("key file rewritten in format 2: " + keyPath_.string()), std::string::npos) << log;
  // The same handle goes on with the same keys.
  EXPECT_EQ(priv->UnlockedVersion(), 2);
  ASSERT_TRUE(signinRequest(*priv, server_));
  EXPECT_EQ(getEncryptKey(*priv), content);
  EXPECT_TRUE(Rows("SELECT value FROM key_values WHERE name = 'passHashAndBcrypt'").empty());

  // The next start finds a v2 file: it unlocks, signs in, and nothing is rewritten.
  priv = Reopen();
  EXPECT_EQ(*priv->Version(), 2);
  const std::string before = keytest::ReadFile(keyPath_);
  ASSERT_TRUE(checkPassword(*priv, passHash));
  ::testing::internal::CaptureStderr();
  upgradeKeyFile(*priv, keyPath_.string());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(signinRequest(*priv, server_));
  EXPECT_EQ(getEncryptKey(*priv), content);
  EXPECT_EQ(keytest::ReadFile(keyPath_), before);
}

// A rewrite that cannot be made is said once; the program goes on with the v1
// file as it was, and the next start tries again.
TEST_F(SigninTest, AFailedRewriteKeepsTheV1File) {
  const Key passHash = PassHash("pw");
  const Key content = EnrolV1(passHash).contentKey;
  auto priv = Reopen();
  ASSERT_TRUE(checkPassword(*priv, passHash));
  const std::string before = keytest::ReadFile(keyPath_);
  // SQLite would apply a journal beside the file to a new one: no rewrite then.
  const fs::path journal = keyPath_.string() + "-journal";
  { std::ofstream(journal.string()).flush(); }

  ::testing::internal::CaptureStderr();
  upgradeKeyFile(*priv, keyPath_.string());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("key file rewrite in format 2 failed: "), std::string::npos) << log;
  EXPECT_EQ(priv->UnlockedVersion(), 1);
  ASSERT_TRUE(signinRequest(*priv, server_));
  EXPECT_EQ(getEncryptKey(*priv), content);
  EXPECT_EQ(keytest::ReadFile(keyPath_), before);

  fs::remove(journal);
  priv = Reopen();
  ASSERT_TRUE(checkPassword(*priv, passHash));
  upgradeKeyFile(*priv, keyPath_.string());
  EXPECT_EQ(*Reopen()->Version(), 2);
}

TEST_F(SigninTest, KeysThisProgramNeverWritesAreRefused) {
  Key passHash = PassHash("pw");
  auto priv = Enrol(passHash);
  auto sealer = KeySealer::FromFile(*priv, passHash);
  ASSERT_TRUE(sealer);
  CryptoKey rsa{"rsa-oaep", {}, {}};
  ASSERT_TRUE(priv->GetKey(rsa));
  auto rsaDer = priv->OpenPrivateKey("rsa-oaep");
  auto ecDer = priv->OpenPrivateKey("ecdsa-sign");
  ASSERT_TRUE(rsaDer && ecDer);
  auto rsaKey = crypt::ParsePKCS8PrivateKey(*rsaDer, crypt::KeyType::Rsa);
  ASSERT_TRUE(rsaKey);

  // A content key of 16 bytes.
  Key dummy{};
  auto shortKey = crypt::EncryptOAEP(rsaKey->get(), crypt::ByteView(dummy.data(), 16), crypt::AsBytes("aes-gcm"));
  SetPrivateKey("aes-gcm", *shortKey);
  auto r = getEncryptKeyChecked(*priv);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("32"), std::string::npos);
  EXPECT_EXIT(getEncryptKey(*priv), ::testing::ExitedWithCode(1), "aes-gcm");

  // An EC key where the RSA key belongs, and an RSA key where the signing key
  // belongs, each sealed for the record it sits in.
  SetPrivateKey("rsa-oaep", *sealer->Seal("rsa-oaep", *ecDer));
  EXPECT_FALSE(getEncryptKeyChecked(*priv));
  SetPrivateKey("ecdsa-sign", *sealer->Seal("ecdsa-sign", *rsaDer));
  EXPECT_FALSE(getSignKeyChecked(*priv));
  EXPECT_EXIT(getSignKey(*priv), ::testing::ExitedWithCode(1), "ecdsa-sign");
  // A record moved from another name does not open at all.
  SetPrivateKey("ecdsa-sign", rsa.PrivateKey);
  auto moved = getSignKeyChecked(*priv);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().msg.find("ecdsa-sign"), std::string::npos);
}

TEST_F(SigninTest, IdentifierParsing) {
  struct Case {
    std::string value;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {" +9 trailing", 9},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"x1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove(keyPath_);
    auto priv = PrivKey::Open(keyPath_);
    ASSERT_TRUE(priv);
    ASSERT_TRUE((*priv)->WriteRecords({{{"keyId", c.value}}, {}}));
    auto id = getIdChecked(**priv, "keyId");
    if (c.want) {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, *c.want);
    } else {
      EXPECT_FALSE(id);
    }
  }
}

// A key file whose verifier or derivation is missing or damaged, or whose
// version is unknown, ends the program at the unlock check with one line.
TEST_F(SigninTest, ABrokenVerifierEndsTheProgram) {
  const auto v2 = KeySealer::New(PassHash("pw"), kCheapScrypt)->KeyValues();
  auto v2With = [&](const std::string& name, const std::string& value) {
    auto kvs = v2;
    for (KeyValue& kv : kvs)
      if (kv.Name == name) kv.Value = value;
    return kvs;
  };
  struct Case {
    std::string what;
    std::vector<KeyValue> records;
    std::string fatal;  // expected in the log line
  };
  const std::vector<Case> cases = {
      {"no records", {}, "passHashAndBcrypt"},
      {"v1 verifier not hex", {{"passHashAndBcrypt", "not hex"}}, "passHashAndBcrypt"},
      {"unknown version", {{"version", "3"}}, "version \"3\""},
      {"v2 without its derivation", {{"version", "2"}}, "kdf"},
      {"v2 verifier not hex", v2With("passVerifier", "zz"), "passVerifier"},
      {"v2 salt too short", v2With("kdfSalt", "00ff"), "kdfSalt"},
      {"v2 cost out of bounds", v2With("kdfN", "1073741824"), "out of bounds"},
      {"v2 unknown derivation", v2With("kdf", "argon2"), "argon2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(keyPath_);
    auto priv = PrivKey::Open(keyPath_);
    ASSERT_TRUE(priv);
    ASSERT_TRUE((*priv)->WriteRecords({c.records, {}}));
    EXPECT_EXIT(checkPassword(**priv, PassHash("pw")), ::testing::ExitedWithCode(1), c.fatal);
  }
}

TEST_F(SigninTest, SigninEnrolsOnceThenSignsIn) {
  Key passHash = PassHash("");
  KeyFile keyFile{keyPath_.string(), nullptr};
  auto in = signin("00", passHash, server_, keyFile);
  ASSERT_TRUE(in) << in.error().error.msg;
  ASSERT_TRUE(keyFile.priv);
  EXPECT_EQ(server_.signups, 1);
  EXPECT_EQ(server_.signins, 1);
  // What the mount step needs comes back: the server's answer and the key.
  EXPECT_EQ(in->nickname, "nick");
  EXPECT_EQ(in->label, "laptop");
  EXPECT_EQ(in->keyCheck, "");
  EXPECT_EQ(in->format, tovelcli::seal::Format::V2);
  EXPECT_EQ(in->contentKey, *getEncryptKeyChecked(*keyFile.priv));
  // The new file is v2 and the handle unlocked; a later start unlocks it too.
  EXPECT_EQ(keyFile.priv->UnlockedVersion(), 2);
  auto later = Reopen();
  EXPECT_EQ(*later->Version(), 2);
  EXPECT_TRUE(checkPassword(*later, passHash));
  EXPECT_EQ(in->contentKey, *getEncryptKeyChecked(*later));

  // A reconnection signs in again with a fresh request, without enrolling.
  auto again = signin("00", passHash, server_, keyFile);
  ASSERT_TRUE(again);
  EXPECT_EQ(server_.signups, 1);
  EXPECT_EQ(server_.signins, 2);
  EXPECT_EQ(std::pair(again->nickname, again->label), (std::pair<std::string, std::string>{"nick", "laptop"}));
  EXPECT_EQ(again->contentKey, in->contentKey);
}

// A failed sign-in comes back to the caller with its kind; one the caller
// does not take over ends the program with its error.
TEST_F(SigninTest, AFailedSigninComesBackToTheCaller) {
  Key passHash = PassHash("pw");
  KeyFile keyFile{keyPath_.string(), Enrol(passHash)};

  server_.signinFails = "request discard";
  auto discarded = signin("", passHash, server_, keyFile);
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().error.msg, "request discard");
  EXPECT_EQ(discarded.error().kind, SigninFailure::Transient);
  EXPECT_FALSE(discarded.error().keyMismatch);
  EXPECT_EXIT(endSignin(discarded.error()), ::testing::ExitedWithCode(1), "request discard");

  server_.signinFails = "errno=-10003";
  auto refused = signin("", passHash, server_, keyFile);
  ASSERT_FALSE(refused);
  EXPECT_EXIT(endSignin(refused.error()), ::testing::ExitedWithCode(1), "errno=-10003");

  server_.signinFails.clear();
  EXPECT_TRUE(signin("", passHash, server_, keyFile));
}

// Which refusals can change by trying again, and which cannot.
TEST_F(SigninTest, RefusalsThatCannotChangeAreForGood) {
  const std::pair<tovel::Error, SigninFailure> table[] = {
      {{"errno=-10005", -10005}, SigninFailure::ForGood},    // the key unknown: revoked, or the account gone
      {{"errno=-10002", -10002}, SigninFailure::ForGood},    // its signature refused
      {{"errno=-10014", -10014}, SigninFailure::Transient},  // busy
      {{"errno=-10021", -10021}, SigninFailure::Transient},  // the backend unavailable
      {{"errno=-10004", -10004}, SigninFailure::Transient},  // a refused replay
      {{"errno=-10003", -10003}, SigninFailure::Transient},  // a clock off
      {{"request discard"}, SigninFailure::Transient},
      {{"request timeout"}, SigninFailure::Transient},
  };
  for (const auto& [err, kind] : table) EXPECT_EQ(classifySigninFailure(err), kind) << err.msg;

  Key passHash = PassHash("pw");
  KeyFile keyFile{keyPath_.string(), Enrol(passHash)};
  server_.signinFails = "errno=-10005";
  server_.signinCode = -10005;
  auto unknown = signin("", passHash, server_, keyFile);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().error.msg, "errno=-10005");
  EXPECT_EQ(unknown.error().kind, SigninFailure::ForGood);
  EXPECT_FALSE(unknown.error().keyMismatch);

  server_.signinFails.clear();
  Key other = crypt::NewEncryptionKey();
  server_.keyCheck = *privkey::KeyCheckOf(other);  // another content key's check
  auto mismatch = signin("", passHash, server_, keyFile);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().error.msg, kKeyMismatchError);
  EXPECT_EQ(mismatch.error().kind, SigninFailure::ForGood);
  EXPECT_TRUE(mismatch.error().keyMismatch);
}

// The key file pins the account's content format: a sign-in that announces
// a lower one (or none) is refused before the mount step, a higher one that
// this program reads is taken and recorded, one it cannot read is refused.
TEST_F(SigninTest, TheKeyFilePinsTheContentFormat) {
  Key passHash = PassHash("pw");
  KeyFile keyFile{keyPath_.string(), Enrol(passHash)};
  ASSERT_EQ(*keyFile.priv->ContentFormat(), std::nullopt) << "a key file from before records none";
  struct Step {
    uint32_t announced;
    bool mounts;
    std::optional<uint32_t> recordedAfter;
    const char* refusal;
  } steps[] = {
      {1, true, 1, ""},  // the first sign-in of an older key file records what it sees
      {0, true, 1, ""},  // none reads as 1: the same format
      {2, true, 2, ""},  // higher: taken and recorded
      {1, false, 2, "the server announced content format 1 for an account of format 2: sign-in refused"},
      {0, false, 2, "the server announced no content format for an account of format 2: sign-in refused"},
      {3, false, 2, "the server announced content format 3, which this client cannot read: sign-in refused"},
      {2, true, 2, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.announced);
    server_.format = step.announced;
    auto in = signin("", passHash, server_, keyFile);
    EXPECT_EQ(in.has_value(), step.mounts);
    if (in) {
      EXPECT_EQ(static_cast<uint32_t>(in->format), step.recordedAfter);
    } else {
      EXPECT_EQ(in.error().kind, SigninFailure::Transient);
      EXPECT_EQ(in.error().error.msg, step.refusal);
    }
    EXPECT_EQ(*keyFile.priv->ContentFormat(), step.recordedAfter);
  }
  // A fresh handle reads the record; before the first mount a downgrade ends
  // the program with the one line.
  KeyFile again{keyPath_.string(), Reopen()};
  ASSERT_TRUE(checkPassword(*again.priv, passHash));
  EXPECT_EQ(*again.priv->ContentFormat(), 2u);
  server_.format = 1;
  EXPECT_EXIT(
      {
        SigninOrEnd("", passHash, again);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1), "announced content format 1 for an account of format 2");
}

TEST_F(SigninTest, ARefusedEnrolmentEndsTheProgramWithoutAKeyFile) {
  server_.refuse = true;
  KeyFile keyFile{keyPath_.string(), nullptr};
  EXPECT_EXIT(SigninOrEnd("00", PassHash("pw"), keyFile), ::testing::ExitedWithCode(1), "errno=-10001");
  EXPECT_FALSE(fs::exists(keyPath_));
}

// The enrolment sends the key check of the key it writes; a sign-in whose
// server announces another check ends with the line that says what to do,
// before the mount step; one that announces none or the same one mounts.
TEST_F(SigninTest, TheKeyCheckIsSentAtEnrolmentAndComparedAtSignin) {
  const Key passHash = PassHash("pw");
  KeyFile keyFile{keyPath_.string(), nullptr};
  ASSERT_TRUE(signin("00", passHash, server_, keyFile));
  const Key content = *getEncryptKeyChecked(*keyFile.priv);
  const std::string check = *privkey::KeyCheckOf(content);
  EXPECT_EQ(server_.lastSignup.keycheck(), check);

  server_.keyCheck = check;
  auto same = signin("", passHash, server_, keyFile);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->keyCheck, check);

  Key other = content;
  other[0] ^= 1;
  server_.keyCheck = *privkey::KeyCheckOf(other);
  ::testing::internal::CaptureStdout();
  EXPECT_EXIT(
      {
        SigninOrEnd("", passHash, keyFile);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1), "content key is not the account's");
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(keyCheckMatches(server_.keyCheck, content));
  EXPECT_TRUE(keyCheckMatches("", content));
}

TEST_F(SigninTest, AnEnrolmentTheAccountRefusesForItsKeyLeavesNoKeyFile) {
  server_.keyCheck = std::string(32, 'x');
  KeyFile keyFile{keyPath_.string(), nullptr};
  ::testing::internal::CaptureStdout();
  EXPECT_EXIT(SigninOrEnd("00", PassHash("pw"), keyFile), ::testing::ExitedWithCode(1),
              "content key is not the account's");
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(keyPath_));
}

// A key that "vornctl key import" left beside the key file becomes the new
// file's content key, under the password it was kept with; any other
// password ends the program before anything is sent.
TEST_F(SigninTest, EnrolmentTakesAnImportedKey) {
  const Key passHash = PassHash("device pw");
  const Key imported = crypt::NewEncryptionKey();
  const std::string pending = privkey::PendingKeyPath(keyPath_.string());
  auto sealed = privkey::SealContentKey(privkey::SealedKeyKind::Pending, imported, passHash, kCheapScrypt);
  ASSERT_TRUE(sealed && privkey::WritePrivateFileDurably(pending, *sealed));

  KeyFile keyFile{keyPath_.string(), nullptr};
  EXPECT_EXIT(SigninOrEnd("00", PassHash("other pw"), keyFile), ::testing::ExitedWithCode(1),
              "does not open with this password");
  EXPECT_FALSE(fs::exists(keyPath_));
  EXPECT_TRUE(fs::exists(pending));

  auto in = signin("00", passHash, server_, keyFile);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->contentKey, imported);
  EXPECT_EQ(server_.lastSignup.keycheck(), *privkey::KeyCheckOf(imported));
  EXPECT_FALSE(fs::exists(pending)) << "the key file holds it now";
  auto later = Reopen();
  ASSERT_TRUE(checkPassword(*later, passHash));
  EXPECT_EQ(getEncryptKeyChecked(*later), imported);
}

}  // namespace
}  // namespace vorncli
