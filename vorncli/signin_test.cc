#include "vorncli/signin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace vorncli {
namespace {

namespace fs = std::filesystem;
namespace crypt = tovel::crypt;
using privkey::CryptoKey;
using privkey::KeyValue;

crypt::ByteView View(const std::string& s) { return crypt::AsBytes(s); }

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
    return SignupReply{42, 7, "who@example.org"};
  }
  Result<std::pair<std::string, std::string>> Signin(const proto::Signin_Data& data,
                                                     const std::string& sign) override {
    ++signins;
    lastSignin = data;
    auto pub = crypt::ParsePKIXPublicKey(signPublicKey, crypt::KeyType::Ec);
    if (!pub || !crypt::Verify(View(data.SerializeAsString()), View(sign), pub->get()))
      return tovel::Fail("errno=-10003");
    if (data.keyid() != 42) return tovel::Fail("errno=-10004");
    if (!signinFails.empty()) return tovel::Fail(signinFails);
    return std::pair<std::string, std::string>{"nick", "laptop"};
  }
  void SetupKey(const Key* key) override { installed = key; }

  int signups = 0, signins = 0;
  bool refuse = false;
  std::string signinFails;  // when set, every sign-in fails with this text
  proto::Signup_Data lastSignup;
  proto::Signin_Data lastSignin;
  crypt::Bytes signPublicKey;
  const Key* installed = nullptr;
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

  // A complete key file as enrolment writes it, with a cheap bcrypt cost.
  std::unique_ptr<PrivKey> Enrol(const Key& passHash) {
    auto outcome = signupFn("0aFF", passHash, server_)();
    EXPECT_TRUE(outcome) << outcome.error().msg;
    auto priv = PrivKey::Open(keyPath_);
    EXPECT_TRUE(priv);
    auto kvs = [&](uint64_t k, uint64_t a, const std::string& e) { return makeKeyValues(passHash, k, a, e, 4); };
    auto keys = [&](const crypt::Bytes& pub, const crypt::Bytes& sealed) {
      return makeCryptoKeys(passHash, pub, sealed);
    };
    auto r = (*priv)->WriteRecords(outcome->keyId, outcome->accId, outcome->email, outcome->signPublicKey,
                                   outcome->sealedSignPrivateKey, kvs, keys);
    EXPECT_TRUE(r) << r.error().msg;
    return std::move(*priv);
  }

  // Replaces one crypto_keys record by writing a fresh file with the others kept.
  void ReplaceKey(std::unique_ptr<PrivKey>& priv, const CryptoKey& replacement) {
    std::vector<KeyValue> kvs;
    for (const char* n : {"keyId", "accId", "email", "passHashAndBcrypt"}) kvs.push_back({n, *getKVChecked(*priv, n)});
    std::vector<CryptoKey> keys;
    for (const char* n : {"rsa-oaep", "ecdsa-sign", "aes-gcm"}) {
      CryptoKey k{n, {}, {}};
      ASSERT_TRUE(priv->GetKey(k));
      keys.push_back(k.Name == replacement.Name ? replacement : k);
    }
    priv.reset();
    fs::remove(keyPath_);
    auto fresh = PrivKey::Open(keyPath_);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE((*fresh)->WriteRecords(
        0, 0, "", {}, {}, [&](uint64_t, uint64_t, const std::string&) -> Result<std::vector<KeyValue>> { return kvs; },
        [&](const crypt::Bytes&, const crypt::Bytes&) -> Result<std::vector<CryptoKey>> { return keys; }));
    priv = std::move(*fresh);
  }

  FakeAccount server_;
  fs::path dir_, keyPath_;
};

TEST_F(SigninTest, SignupSendsASignedRequestWithTheDecodedCode) {
  Key passHash = PassHash("pw");
  auto outcome = signupFn("0aFF10", passHash, server_)();
  ASSERT_TRUE(outcome) << outcome.error().msg;
  EXPECT_EQ(server_.lastSignup.code(), std::string("\x0a\xff\x10", 3));
  EXPECT_NEAR(server_.lastSignup.time().seconds(), NowSeconds(), 5);
  EXPECT_EQ(outcome->keyId, 42u);
  EXPECT_EQ(outcome->accId, 7u);
  EXPECT_EQ(outcome->email, "who@example.org");
  EXPECT_EQ(outcome->signPublicKey, server_.signPublicKey);
  // The private key is sealed under passHash and is the pair of the public key.
  auto der = crypt::Decrypt(outcome->sealedSignPrivateKey, passHash);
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FakeAccount server;
    auto outcome = signupFn(c.code, PassHash("pw"), server)();
    if (c.sent) {
      EXPECT_TRUE(outcome);
      EXPECT_EQ(server.lastSignup.code(), *c.sent);
    } else {
      EXPECT_FALSE(outcome);
      EXPECT_EQ(server.signups, 0);
    }
  }
}

TEST_F(SigninTest, EnrolledKeyFileUnlocksAndSignsIn) {
  Key passHash = PassHash("correct horse");
  auto priv = Enrol(passHash);

  EXPECT_EQ(getKeyId(*priv), 42u);
  EXPECT_EQ(getAccId(*priv), 7u);
  EXPECT_EQ(getEmail(*priv), "who@example.org");
  auto verifier = getPassHashAndBcrypt(*priv);
  EXPECT_EQ(verifier.size(), 60u);
  EXPECT_EQ(std::string(verifier.begin(), verifier.begin() + 4), "$2a$");

  testing::internal::CaptureStdout();
  EXPECT_TRUE(checkPassword(*priv, passHash));
  EXPECT_FALSE(checkPassword(*priv, PassHash("wrong")));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid password!\n");

  auto who = signinRequest(*priv, passHash, server_);
  ASSERT_TRUE(who) << who.error().msg;
  EXPECT_EQ(who->first, "nick");
  EXPECT_EQ(who->second, "laptop");
  EXPECT_EQ(server_.lastSignin.keyid(), 42u);
  EXPECT_NEAR(server_.lastSignin.time().seconds(), NowSeconds(), 5);

  auto content = getEncryptKeyChecked(*priv, passHash);
  ASSERT_TRUE(content);
  // The wrapped content key is exactly what the RSA key in the file unwraps.
  CryptoKey wrapped{"aes-gcm", {}, {}};
  ASSERT_TRUE(priv->GetKey(wrapped));
  EXPECT_TRUE(wrapped.PublicKey.empty());
  EXPECT_EQ(wrapped.PrivateKey.size(), 256u);

  EXPECT_FALSE(getSignKeyChecked(*priv, PassHash("wrong")));
  EXPECT_FALSE(getEncryptKeyChecked(*priv, PassHash("wrong")));
}

TEST_F(SigninTest, KeysThisProgramNeverWritesAreRefused) {
  Key passHash = PassHash("pw");
  auto priv = Enrol(passHash);
  CryptoKey rsa{"rsa-oaep", {}, {}};
  ASSERT_TRUE(priv->GetKey(rsa));
  auto rsaDer = crypt::Decrypt(rsa.PrivateKey, passHash);
  auto rsaKey = crypt::ParsePKCS8PrivateKey(*rsaDer, crypt::KeyType::Rsa);
  ASSERT_TRUE(rsaKey);

  // A content key of 16 bytes.
  Key dummy{};
  auto shortKey = crypt::EncryptOAEP(rsaKey->get(), crypt::ByteView(dummy.data(), 16), crypt::AsBytes("aes-gcm"));
  ReplaceKey(priv, CryptoKey{"aes-gcm", {}, *shortKey});
  auto r = getEncryptKeyChecked(*priv, passHash);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("32"), std::string::npos);
  EXPECT_EXIT(getEncryptKey(*priv, passHash), ::testing::ExitedWithCode(1), "aes-gcm");

  // An EC key where the RSA key belongs, and an RSA key where the signing key belongs.
  CryptoKey ec{"ecdsa-sign", {}, {}};
  ASSERT_TRUE(priv->GetKey(ec));
  ReplaceKey(priv, CryptoKey{"rsa-oaep", rsa.PublicKey, ec.PrivateKey});
  EXPECT_FALSE(getEncryptKeyChecked(*priv, passHash));
  ReplaceKey(priv, CryptoKey{"ecdsa-sign", ec.PublicKey, rsa.PrivateKey});
  EXPECT_FALSE(getSignKeyChecked(*priv, passHash));
  EXPECT_EXIT(getSignKey(*priv, passHash), ::testing::ExitedWithCode(1), "ecdsa-sign");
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
    ASSERT_TRUE((*priv)->WriteRecords(
        0, 0, "", {}, {},
        [&](uint64_t, uint64_t, const std::string&) -> Result<std::vector<KeyValue>> {
          return std::vector<KeyValue>{{"keyId", c.value}};
        },
        [](const crypt::Bytes&, const crypt::Bytes&) -> Result<std::vector<CryptoKey>> { return {}; }));
    auto id = getIdChecked(**priv, "keyId");
    if (c.want) {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, *c.want);
    } else {
      EXPECT_FALSE(id);
    }
  }
}

TEST_F(SigninTest, ABrokenVerifierEndsTheProgram) {
  auto priv = PrivKey::Open(keyPath_);
  ASSERT_TRUE(priv);
  EXPECT_EXIT(checkPassword(**priv, PassHash("pw")), ::testing::ExitedWithCode(1), "passHashAndBcrypt");
  ASSERT_TRUE((*priv)->WriteRecords(
      0, 0, "", {}, {},
      [](uint64_t, uint64_t, const std::string&) -> Result<std::vector<KeyValue>> {
        return std::vector<KeyValue>{{"passHashAndBcrypt", "not hex"}};
      },
      [](const crypt::Bytes&, const crypt::Bytes&) -> Result<std::vector<CryptoKey>> { return {}; }));
  EXPECT_EXIT(checkPassword(**priv, PassHash("pw")), ::testing::ExitedWithCode(1), "passHashAndBcrypt");
}

TEST_F(SigninTest, SigninEnrolsOnceThenSignsInAndMounts) {
  Key passHash = PassHash("");
  KeyFile keyFile{keyPath_.string(), nullptr};
  Key contentKey{};
  std::vector<std::pair<std::string, std::string>> mounts;
  auto runfs = [&](const std::string& n, const std::string& l) {
    // The key is installed before the mount step runs.
    EXPECT_EQ(server_.installed, &contentKey);
    mounts.emplace_back(n, l);
  };
  signin("00", passHash, server_, keyFile, contentKey, runfs);
  ASSERT_TRUE(keyFile.priv);
  EXPECT_EQ(server_.signups, 1);
  EXPECT_EQ(server_.signins, 1);
  EXPECT_EQ(contentKey, *getEncryptKeyChecked(*keyFile.priv, passHash));
  EXPECT_TRUE(checkPassword(*keyFile.priv, passHash));

  // A reconnection signs in again with a fresh request, without enrolling.
  signin("00", passHash, server_, keyFile, contentKey, runfs);
  EXPECT_EQ(server_.signups, 1);
  EXPECT_EQ(server_.signins, 2);
  EXPECT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[1], (std::pair<std::string, std::string>{"nick", "laptop"}));
}

// A later connection's sign-in that its connection's end interrupted is left
// to the next connection; any other failure still ends the program.
TEST_F(SigninTest, AFailedSigninIsRetriedOnlyWhereTheCallerSaysSo) {
  Key passHash = PassHash("pw");
  KeyFile keyFile{keyPath_.string(), Enrol(passHash)};
  Key contentKey{};
  int mounts = 0;
  auto runfs = [&](const std::string&, const std::string&) { ++mounts; };
  auto onDiscard = [](const tovel::Error& e) { return e.msg == "request discard"; };

  server_.signinFails = "request discard";
  ::testing::internal::CaptureStderr();
  signin("", passHash, server_, keyFile, contentKey, runfs, onDiscard);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("sign-in: request discard"), std::string::npos);
  EXPECT_EQ(mounts, 0);
  EXPECT_EQ(server_.installed, nullptr) << "no key installed for a connection that did not sign in";

  EXPECT_EXIT(signin("", passHash, server_, keyFile, contentKey, runfs), ::testing::ExitedWithCode(1),
              "request discard");
  server_.signinFails = "errno=-10003";
  EXPECT_EXIT(signin("", passHash, server_, keyFile, contentKey, runfs, onDiscard), ::testing::ExitedWithCode(1),
              "errno=-10003");

  server_.signinFails.clear();
  signin("", passHash, server_, keyFile, contentKey, runfs, onDiscard);
  EXPECT_EQ(mounts, 1);
}

TEST_F(SigninTest, ARefusedEnrolmentEndsTheProgramWithoutAKeyFile) {
  server_.refuse = true;
  KeyFile keyFile{keyPath_.string(), nullptr};
  Key contentKey{};
  EXPECT_EXIT(signin("00", PassHash("pw"), server_, keyFile, contentKey, [](auto&, auto&) {}),
              ::testing::ExitedWithCode(1), "errno=-10001");
  EXPECT_FALSE(fs::exists(keyPath_));
}

}  // namespace
}  // namespace vorncli
