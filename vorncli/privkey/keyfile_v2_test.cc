/*
 * Tests key files of versions 1 and 2 against one generated account whose plain keys are known.
 * Most tests write a v1 file, migrate it with a cheap scrypt cost, and then look at the result
 * twice: through a fresh PrivKey handle, and through direct SQL on the file. Others damage records
 * with SQL first and expect an exact error and an unchanged file. The last two check the format
 * from outside the key file code, once with a Python script and once by combining the sealed bytes
 * of two records.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "vorncli/privkey/privkey.h"
#include "vorncli/privkey/records.h"
#include "vorncli/privkey/sealer.h"
#include "vorncli/privkey/testing/key_file_testing.h"

namespace vorncli::privkey {
namespace {

namespace crypt = tovel::crypt;
namespace fs = std::filesystem;
using keytest::AccountSecrets;
using keytest::Exec;
using keytest::Query;
using keytest::ReadFile;

// Cheap scrypt for tests; the default is checked once, below.
constexpr crypt::ScryptParams kFast{1024, 8, 1};

const Key kPassHash = crypt::Sha256(crypt::AsBytes("correct horse battery staple"));
const Key kOtherPassHash = crypt::Sha256(crypt::AsBytes("correct horse battery stapler"));

// Gives each test a directory of its own, named after the process and the test, while the account
// is made once for the suite. Tests must leave the shared secrets unchanged, since later ones
// compare against them.
class KeyFileV2Test : public ::testing::Test {
 protected:
  // RSA key generation is slow: one account serves every test.
  static void SetUpTestSuite() { secrets_ = new AccountSecrets(AccountSecrets::Make()); }
  static void TearDownTestSuite() { delete secrets_; }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("keyfile_v2_test." + std::to_string(getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Several tests count the entries of this directory, so it has to start empty even when an
    // earlier run left one of the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "vorn.key").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteV1() { ASSERT_TRUE(keytest::WriteV1File(path_, *secrets_, kPassHash)); }

  // A v1 file, unlocked and migrated; the handle is returned.
  std::unique_ptr<PrivKey> MigratedFile() {
    // A file already in place is kept, so a test can prepare or alter the v1 file first and have
    // that very file migrated.
    if (!fs::exists(path_)) WriteV1();
    auto priv = PrivKey::Open(path_);
    // gtest's ASSERT macros return without a value and cannot be used in a function that returns a
    // handle, hence EXPECT here.
    EXPECT_TRUE(priv && (*priv)->Unlock(kPassHash));
    auto migrated = (*priv)->MigrateToV2(kFast);
    EXPECT_TRUE(migrated) << migrated.error().msg;
    return std::move(*priv);
  }

  // Unlocks a fresh handle on the file and checks every key against the account's.
  void ExpectSameAccount(int version) {
    // A new handle has no unlocked state, so what is checked below comes from the file and not
    // from what the migrating handle still remembers.
    auto priv = PrivKey::Open(path_);
    ASSERT_TRUE(priv);
    ASSERT_EQ((*priv)->Version(), version);
    auto unlocked = (*priv)->Unlock(kPassHash);
    ASSERT_TRUE(unlocked) << unlocked.error().msg;
    EXPECT_EQ((*priv)->UnlockedVersion(), version);
    EXPECT_EQ((*priv)->OpenPrivateKey(kRsaKeyRecord), secrets_->rsaDer);
    EXPECT_EQ((*priv)->OpenPrivateKey(kSignKeyRecord), secrets_->ecDer);
    CryptoKey rsa{kRsaKeyRecord, {}, {}}, ec{kSignKeyRecord, {}, {}}, content{kContentKeyRecord, {}, {}};
    ASSERT_TRUE((*priv)->GetKey(rsa) && (*priv)->GetKey(ec) && (*priv)->GetKey(content));
    EXPECT_EQ(rsa.PublicKey, secrets_->rsaPublic);
    EXPECT_EQ(ec.PublicKey, secrets_->ecPublic);
    // The content key record has no public half. Its bytes are already wrapped under the RSA key
    // and do not depend on the password, so they must be equal in both versions.
    EXPECT_TRUE(content.PublicKey.empty());
    EXPECT_EQ(content.PrivateKey, secrets_->wrappedContentKey);
    // The keyId is 2^64 - 1, the largest unsigned 64-bit value, which would not survive a trip
    // through a signed integer.
    for (auto [name, value] :
         {std::pair{"keyId", "18446744073709551615"}, {"accId", "42"}, {"email", "user@example.org"}}) {
      KeyValue kv{name, ""};
      ASSERT_TRUE((*priv)->GetKV(kv));
      EXPECT_EQ(kv.Value, value);
    }
  }

  static AccountSecrets* secrets_;
  fs::path dir_;
  std::string path_;
};

AccountSecrets* KeyFileV2Test::secrets_ = nullptr;

TEST_F(KeyFileV2Test, AV1FileUnlocksMigratesAndUnlocksAgainAsV2) {
  WriteV1();
  ExpectSameAccount(1);
  // The schema statements are taken before the migration and compared after it: a v2 file differs
  // in its records, not in its tables.
  const auto layout = Query(path_, "SELECT sql FROM sqlite_master ORDER BY rowid");

  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv);
  ASSERT_TRUE((*priv)->Unlock(kPassHash));
  auto migrated = (*priv)->MigrateToV2(kFast);
  ASSERT_TRUE(migrated) << migrated.error().msg;
  // The handle itself now reads the new file, still unlocked.
  EXPECT_EQ((*priv)->Version(), 2);
  EXPECT_EQ((*priv)->UnlockedVersion(), 2);
  EXPECT_EQ((*priv)->OpenPrivateKey(kSignKeyRecord), secrets_->ecDer);
  // The arrow reaches the unique_ptr inside the Result, so this destroys the handle before the
  // file is opened afresh.
  priv->reset();

  ExpectSameAccount(2);
  EXPECT_EQ(Query(path_, "SELECT sql FROM sqlite_master ORDER BY rowid"), layout);
  // The comparison is for equality over all permission bits: owner read and write, with nothing
  // added for group or others.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "nothing left beside it";
}

TEST_F(KeyFileV2Test, AKeyFileReachedThroughASymlinkIsRewrittenWhereItLives) {
  WriteV1();
  const fs::path real = dir_ / "real.key";
  fs::rename(path_, real);
  // The target is relative, so it is resolved from the link's own directory.
  fs::create_symlink("real.key", path_);
  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv && (*priv)->Unlock(kPassHash));
  auto migrated = (*priv)->MigrateToV2(kFast);
  ASSERT_TRUE(migrated) << migrated.error().msg;
  priv->reset();
  // Renaming a new file onto path_ itself would put a regular file in the link's place, and
  // real.key would stay v1. The rewrite has to land on the link's target.
  EXPECT_TRUE(fs::is_symlink(path_)) << "the link stays a link";
  EXPECT_EQ(fs::read_symlink(path_), "real.key");
  ExpectSameAccount(2);  // through the link: the file it points to is v2
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "nothing left beside it";
}

// The content format a sign-in recorded is a record of its own: added to
// either version, kept by the migration, and nothing else changes.
TEST_F(KeyFileV2Test, TheRecordedContentFormatIsAddedAndKeptByTheMigration) {
  WriteV1();
  const auto before = Query(path_, "SELECT name, value FROM key_values ORDER BY rowid");
  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv);
  // The outer star opens the Result and leaves an optional: a missing record is a successful
  // answer of nullopt, not an error.
  EXPECT_EQ(*(*priv)->ContentFormat(), std::nullopt);
  ASSERT_TRUE((*priv)->RecordContentFormat(1));
  ASSERT_TRUE((*priv)->RecordContentFormat(2));  // raised: the one record's value
  EXPECT_EQ(*(*priv)->ContentFormat(), 2u);
  // One row is expected at the end although two values were recorded: the second call changes the
  // row that the first one added. Query joins the columns of a row with a bar.
  auto expected = before;
  expected.push_back("contentFormat|2");
  EXPECT_EQ(Query(path_, "SELECT name, value FROM key_values ORDER BY rowid"), expected);
  ExpectSameAccount(1);
  ASSERT_TRUE((*priv)->Unlock(kPassHash));
  ASSERT_TRUE((*priv)->MigrateToV2(kFast));
  priv->reset();
  ExpectSameAccount(2);
  auto again = PrivKey::Open(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->ContentFormat(), 2u);
  // A value that is no number must give an error and not nullopt, which would read as never
  // recorded. The handle was opened before this change, so the call has to read the file again.
  Exec(path_, "UPDATE key_values SET value = 'two' WHERE name = 'contentFormat'");
  EXPECT_FALSE((*again)->ContentFormat());
}

TEST_F(KeyFileV2Test, V2RecordsSayTheVersionAndSealEachKeyWithItsOwnNonce) {
  MigratedFile().reset();
  // Row order shows that the migration keeps the three identifiers first and appends its own
  // records after them.
  EXPECT_EQ(Query(path_, "SELECT name FROM key_values ORDER BY rowid"),
            (std::vector<std::string>{"keyId", "accId", "email", "version", "kdf", "kdfN", "kdfR", "kdfP", "kdfSalt",
                                      "passVerifier"}));
  EXPECT_EQ(Query(path_, "SELECT value FROM key_values WHERE name IN ('version','kdf','kdfN','kdfR','kdfP') "
                         "ORDER BY rowid"),
            (std::vector<std::string>{"2", "scrypt", "1024", "8", "1"}));
  // Both values are stored as hex, two characters a byte: 32 characters are a 16-byte salt and 64
  // are a 32-byte verifier.
  EXPECT_EQ(Query(path_, "SELECT length(value) FROM key_values WHERE name IN ('kdfSalt','passVerifier') "
                         "ORDER BY rowid"),
            (std::vector<std::string>{"32", "64"}));

  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv);
  CryptoKey rsa{kRsaKeyRecord, {}, {}}, ec{kSignKeyRecord, {}, {}};
  ASSERT_TRUE((*priv)->GetKey(rsa) && (*priv)->GetKey(ec));
  EXPECT_EQ(rsa.PrivateKey.size(), secrets_->rsaDer.size() + crypt::kRandomNonceOverhead);
  EXPECT_EQ(ec.PrivateKey.size(), secrets_->ecDer.size() + crypt::kRandomNonceOverhead);
  // The first 12 bytes of a sealed record are its nonce. Both records are sealed under one derived
  // key, so equal nonces would give them the same keystream.
  EXPECT_NE(Bytes(rsa.PrivateKey.begin(), rsa.PrivateKey.begin() + 12),
            Bytes(ec.PrivateKey.begin(), ec.PrivateKey.begin() + 12));

  // Two migrations of the same v1 file: new salt, new nonces, new verifier.
  const auto first = Query(path_, "SELECT value FROM key_values WHERE name IN ('kdfSalt','passVerifier')");
  // With the file gone, MigratedFile writes a v1 file from the same account and password, so a
  // difference between the two results comes from the migration's own random choices.
  fs::remove(path_);
  MigratedFile().reset();
  const auto second = Query(path_, "SELECT value FROM key_values WHERE name IN ('kdfSalt','passVerifier')");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(first[0], second[0]);
  EXPECT_NE(first[1], second[1]);
}

TEST_F(KeyFileV2Test, AWrongPasswordIsRefusedInBothVersions) {
  WriteV1();
  // The first round meets the v1 file as written; the second migrates that same file before it
  // tries the other password.
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    if (version == 2) MigratedFile().reset();
    auto priv = PrivKey::Open(path_);
    ASSERT_TRUE(priv);
    auto r = (*priv)->Unlock(kOtherPassHash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, kWrongPassword);
    // Version 0 stands for a handle that is not unlocked. After a refused password it must neither
    // open a private key nor migrate.
    EXPECT_EQ((*priv)->UnlockedVersion(), 0);
    EXPECT_FALSE((*priv)->OpenPrivateKey(kSignKeyRecord));
    EXPECT_FALSE((*priv)->MigrateToV2(kFast));
  }
}

TEST_F(KeyFileV2Test, AnUnknownVersionIsRefusedAndLeftUntouched) {
  WriteV1();
  struct Case {
    const char* name;
    std::string value;
    std::string shown;
  };
  // A v1 file has no version record at all, so even "1" written out is refused. The last case
  // shows how a value is made fit for a message: the line break becomes a question mark and the
  // long tail is cut.
  const std::vector<Case> cases = {
      {"next version", "3", "key file version \"3\" is not supported by this program"},
      {"empty", "", "key file version \"\" is not supported by this program"},
      {"v1 spelled out", "1", "key file version \"1\" is not supported by this program"},
      {"long with control characters", "2\n" + std::string(40, 'x'),
       "key file version \"2?xxxxxxxxxxxxxx...\" is not supported by this program"},
  };
  // A handle opened before the change stands for a file changed while it runs.
  auto early = PrivKey::Open(path_);
  ASSERT_TRUE(early);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the value the round before inserted; in the first round there is nothing to delete.
    Exec(path_, "DELETE FROM key_values WHERE name = 'version'");
    ASSERT_TRUE(Exec(path_, "INSERT INTO key_values VALUES ('version', '" + c.value + "')"));
    // A column a later version might have dropped is not added back either.
    ASSERT_TRUE(Exec(path_, "ALTER TABLE crypto_keys DROP COLUMN public_key"));
    // Taken after the SQL edits, so the comparison at the end covers just what the PrivKey calls
    // did to the file.
    const std::string before = ReadFile(path_);

    auto priv = PrivKey::Open(path_);
    ASSERT_FALSE(priv);
    EXPECT_EQ(priv.error().msg, c.shown);
    // Init ends the process instead of returning an error, so gtest runs it in a child process and
    // checks its exit status and its error output.
    EXPECT_EXIT(PrivKey::Init(path_), ::testing::ExitedWithCode(1), "is not supported by this program");

    auto version = (*early)->Version();
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().msg, c.shown);
    auto r = (*early)->Unlock(kPassHash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.shown);
    EXPECT_FALSE((*early)->MigrateToV2(kFast));

    EXPECT_EQ(ReadFile(path_), before);
    EXPECT_FALSE(fs::exists(path_ + ".new"));
    // Puts the dropped column back, or the next round's DROP COLUMN would fail.
    ASSERT_TRUE(Exec(path_, "ALTER TABLE crypto_keys ADD public_key blob"));
  }
}

TEST_F(KeyFileV2Test, DamagedDerivationRecordsAreRefusedWithoutDerivingAnything) {
  MigratedFile().reset();
  struct Case {
    const char* name;
    const char* sql;
  };
  // Each value is wrong in one way only. For r, 4294967304 is 2^32 + 8: cut to 32 bits it would
  // become 8, the right value, and the file would unlock. The signed and tailed forms of 1024
  // would likewise pass a lenient number parser.
  const Case cases[] = {
      {"unknown kdf", "UPDATE key_values SET value = 'argon2id' WHERE name = 'kdf'"},
      {"n not a power of two", "UPDATE key_values SET value = '1000' WHERE name = 'kdfN'"},
      {"n too large", "UPDATE key_values SET value = '2097152' WHERE name = 'kdfN'"},
      {"n too small", "UPDATE key_values SET value = '2' WHERE name = 'kdfN'"},
      {"n with a sign", "UPDATE key_values SET value = '+1024' WHERE name = 'kdfN'"},
      {"n with a tail", "UPDATE key_values SET value = '1024x' WHERE name = 'kdfN'"},
      {"r of zero", "UPDATE key_values SET value = '0' WHERE name = 'kdfR'"},
      {"p too large", "UPDATE key_values SET value = '100000' WHERE name = 'kdfP'"},
      {"r beyond 32 bits", "UPDATE key_values SET value = '4294967304' WHERE name = 'kdfR'"},
      {"salt not hex", "UPDATE key_values SET value = 'zz' WHERE name = 'kdfSalt'"},
      {"salt too short", "UPDATE key_values SET value = '0011' WHERE name = 'kdfSalt'"},
      {"verifier too short", "UPDATE key_values SET value = '00' WHERE name = 'passVerifier'"},
      {"verifier missing", "DELETE FROM key_values WHERE name = 'passVerifier'"},
      {"kdf missing", "DELETE FROM key_values WHERE name = 'kdf'"},
  };
  const fs::path pristine = dir_ / "pristine";
  fs::copy_file(path_, pristine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the undamaged file, so each case is tested alone and not on top of the damage
    // before it.
    fs::copy_file(pristine, path_, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(Exec(path_, c.sql));
    auto priv = PrivKey::Open(path_);
    ASSERT_TRUE(priv);
    auto r = (*priv)->Unlock(kPassHash);
    ASSERT_FALSE(r);
    // Damage must not be reported as a wrong password, which would send the user off retyping a
    // correct one.
    EXPECT_NE(r.error().msg, kWrongPassword);
  }
  // A changed salt is a wrong derivation, which the verifier catches.
  fs::copy_file(pristine, path_, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(Exec(path_, "UPDATE key_values SET value = '00000000000000000000000000000000' WHERE name = 'kdfSalt'"));
  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv);
  auto r = (*priv)->Unlock(kPassHash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, kWrongPassword);
}

TEST_F(KeyFileV2Test, SealedKeysAreBoundToTheirRecords) {
  MigratedFile().reset();
  // The copied bytes are a valid seal under the right key, and only the record name they were
  // sealed with differs. Opening must therefore fail on authentication, while the untouched RSA
  // record still opens.
  ASSERT_TRUE(Exec(path_,
                   "UPDATE crypto_keys SET private_key = (SELECT private_key FROM crypto_keys WHERE name = 'rsa-oaep') "
                   "WHERE name = 'ecdsa-sign'"));
  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv);
  ASSERT_TRUE((*priv)->Unlock(kPassHash));
  EXPECT_EQ((*priv)->OpenPrivateKey(kRsaKeyRecord), secrets_->rsaDer);
  auto moved = (*priv)->OpenPrivateKey(kSignKeyRecord);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().msg, std::string("ecdsa-sign: ") + crypt::kAuthFailed);
}

TEST_F(KeyFileV2Test, AFailedMigrationLeavesTheV1FileAsItWas) {
  WriteV1();
  // Unlocking does not need the content key record, so the handle gets as far as the migration,
  // which then stops at the missing record.
  ASSERT_TRUE(Exec(path_, "DELETE FROM crypto_keys WHERE name = 'aes-gcm'"));
  const std::string before = ReadFile(path_);
  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv);
  ASSERT_TRUE((*priv)->Unlock(kPassHash));
  auto r = (*priv)->MigrateToV2(kFast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "aes-gcm: record not found");
  // The failure must leave the handle usable as well as the file: still unlocked as v1 and still
  // able to open keys.
  EXPECT_EQ((*priv)->UnlockedVersion(), 1);
  EXPECT_EQ((*priv)->OpenPrivateKey(kSignKeyRecord), secrets_->ecDer);
  priv->reset();
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(KeyFileV2Test, AJournalBesideTheV1FileStopsTheMigration) {
  WriteV1();
  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv);
  ASSERT_TRUE((*priv)->Unlock(kPassHash));
  const std::string before = ReadFile(path_);
  // SQLite keeps its write-ahead log under this suffix, and such a log can hold committed data
  // that the main file lacks. An empty one is enough to stop the rewrite. It is created after
  // Unlock, so that the migration is the call that meets it.
  std::ofstream(path_ + "-wal") << "";
  auto r = (*priv)->MigrateToV2(kFast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "key file has a wal file: not rewritten");
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_FALSE(fs::exists(path_ + ".new"));
}

TEST_F(KeyFileV2Test, WhatACrashedMigrationLeftBesideTheFileIsReplaced) {
  WriteV1();
  {
    // The block closes both streams, and so writes them out, before the migration starts. SQLite
    // would look for the rollback journal of a database named ".new" under the second name, so a
    // stale one could be applied to the new file.
    std::ofstream stale(path_ + ".new");
    stale << "half a database";
    std::ofstream journal(path_ + ".new-journal");
    journal << "a journal";
  }
  MigratedFile().reset();
  ExpectSameAccount(2);
  EXPECT_FALSE(fs::exists(path_ + ".new"));
  EXPECT_FALSE(fs::exists(path_ + ".new-journal"));
}

TEST_F(KeyFileV2Test, MigrationWantsAnUnlockedV1File) {
  auto priv = MigratedFile();
  auto again = priv->MigrateToV2(kFast);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "key file is not v1");
}

// The enrolment path: the private keys are sealed with a KeySealer, its
// records join the identifiers, and the writer stores them as they come.
TEST_F(KeyFileV2Test, ANewV2FileFromTheEnrolmentStepsWithTheDefaultCost) {
  auto started = std::chrono::steady_clock::now();
  // Called without a cost, so it uses the default one; the clock is read around this call alone
  // and measures the derivation.
  auto sealer = KeySealer::New(kPassHash);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(sealer) << sealer.error().msg;
  EXPECT_EQ(sealer->Params(), kV2ScryptParams);
  EXPECT_LT(took, std::chrono::seconds(2));
  auto sealedEc = sealer->Seal(kSignKeyRecord, secrets_->ecDer);
  ASSERT_TRUE(sealedEc);
  KeyFileRecords records{{{"keyId", "18446744073709551615"}, {"accId", "42"}, {"email", "user@example.org"}}, {}};
  // One key is sealed before the sealer's records are taken and one after, and both must open
  // later: sealing does not change the salt or the verifier.
  for (auto& kv : sealer->KeyValues()) records.keyValues.push_back(kv);
  auto sealedRsa = sealer->Seal(kRsaKeyRecord, secrets_->rsaDer);
  ASSERT_TRUE(sealedRsa);
  records.cryptoKeys = {{kRsaKeyRecord, secrets_->rsaPublic, *sealedRsa},
                        {kSignKeyRecord, secrets_->ecPublic, *sealedEc},
                        {kContentKeyRecord, {}, secrets_->wrappedContentKey}};
  auto priv = PrivKey::Create(path_, records);
  ASSERT_TRUE(priv) << priv.error().msg;
  priv->reset();
  ExpectSameAccount(2);
  // These are the default costs. scrypt needs 128 * N * r bytes, here 128 * 32768 * 8, which is 32
  // MiB.
  EXPECT_EQ(Query(path_, "SELECT value FROM key_values WHERE name IN ('kdfN','kdfR','kdfP') ORDER BY rowid"),
            (std::vector<std::string>{"32768", "8", "1"}));
}

// The format as documented in sealer.h, opened by an independent
// implementation (Python's cryptography) from the file's records alone.
TEST_F(KeyFileV2Test, PythonOpensAV2FileFromItsDocumentedDerivation) {
  if (std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-cryptography not installed";
  }
  MigratedFile().reset();
  // at(0) throws when the record is missing, which fails the test instead of passing an empty
  // argument to the script.
  auto value = [&](const char* name) {
    return Query(path_, std::string("SELECT value FROM key_values WHERE name = '") + name + "'").at(0);
  };
  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv);
  CryptoKey ec{kSignKeyRecord, {}, {}};
  ASSERT_TRUE((*priv)->GetKey(ec));
  // The script may hold no single quotes, because the shell command below wraps it in them. It
  // derives one master key with scrypt and expands it under two labels, one for the verifier and
  // one for the sealing key. The sealed record is split after its 12-byte nonce, and the record
  // name goes in as associated data.
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "from cryptography.hazmat.primitives.kdf.scrypt import Scrypt\n"
      "ph, salt, n, r, p, verifier, sealed = sys.argv[1:]\n"
      "master = Scrypt(bytes.fromhex(salt), 32, int(n), int(r), int(p)).derive(bytes.fromhex(ph))\n"
      "hk = lambda label: HKDF(hashes.SHA256(), 32, None, label).derive(master)\n"
      "assert hk(b\"vorn key file v2 verifier\").hex() == verifier\n"
      "s = bytes.fromhex(sealed)\n"
      "print(AESGCM(hk(b\"vorn key file v2 seal\")).decrypt(s[:12], s[12:], b\"ecdsa-sign\").hex())\n";
  // The arguments must stand in the order in which the script unpacks sys.argv. They are hex or
  // decimal digits, so they need no quoting.
  const std::string cmd = "python3 -c '" + script + "' " + crypt::HexEncode(kPassHash) + " " + value("kdfSalt") + " " +
                          value("kdfN") + " " + value("kdfR") + " " + value("kdfP") + " " + value("passVerifier") +
                          " " + crypt::HexEncode(ec.PrivateKey);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[1024];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  // Python's print adds the newline, and its hex digits are lower case.
  EXPECT_EQ(out, crypt::HexEncode(secrets_->ecDer) + "\n");
}

// ---- The attack on v1 key files ----
// Whoever copies a v1 key file holds the RSA public key in the clear. Its
// modulus, with the fixed layout of a PKCS #8 RSA-2048 key, is known plaintext
// of the sealed RSA private key; with the nonce fixed by the key, that gives
// the keystream that also sealed the ECDSA key. No password is needed.

// The known start of the sealed RSA key's plaintext: PKCS #8 framing whose
// lengths follow from the sealed size, then the modulus from the public key.
Bytes KnownRsaPlaintext(const Bytes& spki, size_t derSize) {
  // The DER header of a 2048-bit modulus: an INTEGER (02) with a two-byte length (82) of 0x0101,
  // or 257. That is 256 bytes of modulus after a leading zero, which keeps a number with its top
  // bit set from reading as negative.
  const Bytes modulusHeader = {0x02, 0x82, 0x01, 0x01, 0x00};
  auto at = std::search(spki.begin(), spki.end(), modulusHeader.begin(), modulusHeader.end());
  if (at == spki.end() || spki.end() - at < 5 + 256) return {};
  // Big-endian, as DER writes lengths: 1218 gives 04 c2.
  auto be16 = [](size_t v) { return std::vector<uint8_t>{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; };
  Bytes known = {0x30, 0x82};
  // A DER length counts what follows its own field, so each nested one is smaller by the bytes
  // before it. The outer header takes 4, the version 3, the algorithm 15, the octet string header
  // 4 and the inner sequence header 4. A key of 1218 bytes thus has the lengths 1214, 1192 and
  // 1188.
  for (uint8_t b : be16(derSize - 4)) known.push_back(b);
  for (uint8_t b : {0x02, 0x01, 0x00, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05,
                    0x00, 0x04, 0x82})
    known.push_back(b);
  for (uint8_t b : be16(derSize - 26)) known.push_back(b);
  known.push_back(0x30);
  known.push_back(0x82);
  for (uint8_t b : be16(derSize - 30)) known.push_back(b);
  for (uint8_t b : {0x02, 0x01, 0x00}) known.push_back(b);
  // The header goes in with the modulus, since the private key encodes this integer just as the
  // public key does. The result is 30 + 3 + 261 = 294 bytes.
  known.insert(known.end(), at, at + 5 + 256);
  return known;
}

// Tries the attack on the file with nothing but its records; `skip` bytes
// of each sealed record are taken for a nonce. True when it yields a key that
// signs for the account's public key.
bool ForgesSignatures(const std::string& path, size_t skip, const Bytes* expectKnown = nullptr) {
  auto priv = PrivKey::Open(path);
  if (!priv) return false;
  CryptoKey rsa{kRsaKeyRecord, {}, {}}, ec{kSignKeyRecord, {}, {}};
  if (!(*priv)->GetKey(rsa) || !(*priv)->GetKey(ec)) return false;
  // Comes before the subtractions below, which are unsigned and would wrap round for a record
  // shorter than nonce and 16-byte tag.
  if (rsa.PrivateKey.size() < skip + 16 || ec.PrivateKey.size() < skip + 16) return false;
  const Bytes known = KnownRsaPlaintext(rsa.PublicKey, rsa.PrivateKey.size() - skip - 16);
  if (expectKnown) {
    // Checks the rebuilt start against the account's real DER, so a mistake in the layout shows up
    // here and not merely as a key that fails to parse.
    EXPECT_EQ(known, Bytes(expectKnown->begin(), expectKnown->begin() + known.size()));
  }
  const size_t ecSize = ec.PrivateKey.size() - skip - 16;
  if (known.empty() || ecSize > known.size()) return false;
  Bytes ecDer(ecSize);
  // Where both records were sealed with one keystream, it cancels out. With keystream byte 0f,
  // plaintext bytes 02 and 82 are sealed as 0d and 8d; 0d ^ 8d ^ 82 gives 02 again. With two
  // different keystreams the result is noise, which the parse below is expected to refuse.
  for (size_t i = 0; i < ecSize; ++i) ecDer[i] = ec.PrivateKey[skip + i] ^ rsa.PrivateKey[skip + i] ^ known[i];
  auto key = crypt::ParsePKCS8PrivateKey(ecDer, crypt::KeyType::Ec);
  if (!key) return false;
  auto pub = crypt::ParsePKIXPublicKey(ec.PublicKey, crypt::KeyType::Ec);
  auto sig = crypt::Sign(crypt::AsBytes("sign me in"), key->get());
  return pub && sig && crypt::Verify(crypt::AsBytes("sign me in"), *sig, pub->get());
}

TEST_F(KeyFileV2Test, TheKnownPlaintextAttackOpensV1AndNotV2) {
  WriteV1();
  EXPECT_TRUE(ForgesSignatures(path_, 0, &secrets_->rsaDer)) << "v1 is open to the attack, as documented";
  MigratedFile().reset();  // rewrites the same account as v2
  // Tries both readings of a v2 record, with the ciphertext at the very start and after a nonce,
  // so that a false answer does not come merely from wrong alignment.
  for (size_t skip : {size_t{0}, crypt::kGcmNonceSize}) {
    SCOPED_TRACE(skip);
    EXPECT_FALSE(ForgesSignatures(path_, skip));
  }
}

}  // namespace
}  // namespace vorncli::privkey
