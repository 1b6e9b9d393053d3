// The content key carried between devices: the sealed file's format, its
// failures, writing it, and putting an imported key in a key file.
#include "vorncli/privkey/key_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "vorncli/privkey/content_key.h"
#include "vorncli/privkey/records.h"
#include "vorncli/privkey/replace_file.h"
#include "vorncli/privkey/testing/key_file_testing.h"

namespace vorncli::privkey {
namespace {

namespace crypt = tovel::crypt;
namespace fs = std::filesystem;

constexpr crypt::ScryptParams kFast{1024, 8, 1};
const Key kPassphrase = crypt::Sha256(crypt::AsBytes("transfer passphrase"));
const Key kContent = crypt::NewEncryptionKey();

std::string Sealed(SealedKeyKind kind = SealedKeyKind::Export) {
  return SealContentKey(kind, kContent, kPassphrase, kFast).value();
}

// Replaces the first occurrence of `from` in `text`.
std::string With(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

TEST(KeyTransfer, ASealedKeyOpensWithItsPassphraseAndKindOnly) {
  for (SealedKeyKind kind : {SealedKeyKind::Export, SealedKeyKind::Pending}) {
    const std::string text = Sealed(kind);
    EXPECT_EQ(OpenSealedContentKey(kind, text, kPassphrase), kContent);
    auto wrong = OpenSealedContentKey(kind, text, crypt::Sha256(crypt::AsBytes("transfer passphrasE")));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().msg, kWrongPassword);
    SealedKeyKind other = kind == SealedKeyKind::Export ? SealedKeyKind::Pending : SealedKeyKind::Export;
    EXPECT_EQ(OpenSealedContentKey(other, text, kPassphrase).error().msg, kNotAKeyTransferFile);
    // Neither the key nor its hex is in the file.
    std::string raw(kContent.begin(), kContent.end());
    EXPECT_EQ(text.find(raw), std::string::npos);
    EXPECT_EQ(text.find(crypt::HexEncode(kContent)), std::string::npos);
  }
  // Every file has a salt and a nonce of its own.
  EXPECT_NE(Sealed(), Sealed());
}

TEST(KeyTransfer, DamageIsToldFromAWrongPassphrase) {
  const std::string good = Sealed();
  const std::string key = good.substr(good.find("\nkey ") + 5, 64);  // nonce and the ciphertext's start
  std::string flipped = key;
  flipped[30] = flipped[30] == '0' ? '1' : '0';
  struct Case {
    std::string what, text, error;
  };
  const std::vector<Case> cases = {
      {"empty", "", kNotAKeyTransferFile},
      {"cut short", good.substr(0, good.size() / 2), kNotAKeyTransferFile},
      {"no final newline", good.substr(0, good.size() - 1), kNotAKeyTransferFile},
      {"a line more", good + "x\n", kNotAKeyTransferFile},
      {"another version", With(good, "export 1", "export 2"), kNotAKeyTransferFile},
      {"another derivation", With(good, "kdf scrypt", "kdf argon2"), kNotAKeyTransferFile},
      {"a cost out of bounds", With(good, "kdf scrypt 1024", "kdf scrypt 1073741824"), kNotAKeyTransferFile},
      {"not hex", With(good, "key ", "key zz"), kNotAKeyTransferFile},
      {"a flipped bit in the sealed key", With(good, key, flipped), kDamagedKeyTransferFile},
      {"the sealed key cut", With(good, key, key.substr(0, 40)), kDamagedKeyTransferFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = OpenSealedContentKey(SealedKeyKind::Export, c.text, kPassphrase);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.error);
  }
}

class KeyTransferFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("key_transfer_test." + std::to_string(getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(KeyTransferFileTest, WrittenPrivateAndWholeReadBoundedInSize) {
  const std::string path = (dir_ / "key.txt").string();
  ::umask(0);  // the file is 0600 whatever the umask lets through
  ASSERT_TRUE(WritePrivateFileDurably(path, Sealed()));
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadKeyTransferFile(path).value().size(), Sealed().size());
  // Rewritten whole, with nothing left beside it.
  ASSERT_TRUE(WritePrivateFileDurably(path, "short\n"));
  EXPECT_EQ(ReadKeyTransferFile(path), std::string("short\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  ASSERT_TRUE(WritePrivateFileDurably(path, std::string(kMaxKeyTransferFile + 1, 'x')));
  EXPECT_FALSE(ReadKeyTransferFile(path));
  EXPECT_FALSE(ReadKeyTransferFile((dir_ / "absent").string()));
  EXPECT_FALSE(ReadKeyTransferFile(dir_.string()));
  // A file beside it whose name a writer might pick stays as it is.
  const std::string beside = path + ".new";
  ASSERT_TRUE(WritePrivateFileDurably(beside, "keep\n"));
  ASSERT_TRUE(WritePrivateFileDurably(path, "again\n"));
  EXPECT_EQ(ReadKeyTransferFile(beside), std::string("keep\n"));
  // A directory in the way: an error, and the directory stays.
  EXPECT_FALSE(WritePrivateFileDurably(dir_.string(), "x"));
  EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(KeyTransferFileTest, AnImportedKeyReplacesTheKeyFilesAndKeepsTheOldOne) {
  const std::string path = (dir_ / "vorn.key").string();
  const auto secrets = keytest::AccountSecrets::Make();
  const Key passHash = crypt::Sha256(crypt::AsBytes("pw"));
  ASSERT_TRUE(keytest::WriteV1File(path, secrets, passHash));
  auto priv = PrivKey::Open(path);
  ASSERT_TRUE(priv && (*priv)->Unlock(passHash));
  EXPECT_EQ(ImportContentKey(**priv, secrets.contentKey), false) << "the same key: nothing to do";
  EXPECT_EQ(keytest::Query(path, "SELECT count(*) FROM crypto_keys"), std::vector<std::string>{"3"});

  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ImportContentKey(**priv, kContent), i == 0);
    auto reopened = PrivKey::Open(path);
    ASSERT_TRUE(reopened && (*reopened)->Unlock(passHash));
    EXPECT_EQ(ReadContentKey(**reopened), kContent);
    // The replaced key is kept, wrapped as before.
    EXPECT_EQ(keytest::Query(path, "SELECT lower(hex(private_key)) FROM crypto_keys WHERE name = 'aes-gcm-replaced'"),
              std::vector<std::string>{crypt::HexEncode(secrets.wrappedContentKey)});
  }
  // A key of another account's check differs; one key's check is always the same.
  EXPECT_EQ(KeyCheckOf(kContent), KeyCheckOf(kContent));
  EXPECT_NE(KeyCheckOf(kContent), KeyCheckOf(secrets.contentKey));
  EXPECT_EQ(KeyCheckOf(kContent)->size(), 32u);
}

}  // namespace
}  // namespace vorncli::privkey
