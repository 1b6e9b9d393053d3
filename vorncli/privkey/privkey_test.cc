/*
 * Exercises the key file's storage against real SQLite files: table layout, record order, repeated
 * and failing writes, refusal of foreign content, and file mode. The fixture gives each test its
 * own directory; a test opens or creates a handle on path_, then looks at the file past that
 * handle, with SQL through Query and Exec or as raw bytes through ReadFile. Where bytes are
 * compared, the handle is reset first so that its connection is closed. The handles stay locked
 * throughout: the tests stop at storing and reading rows.
 */
#include "vorncli/privkey/privkey.h"
#include "vorncli/privkey/testing/key_file_testing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorncli::privkey {
namespace {

namespace fs = std::filesystem;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

using keytest::Exec;
using keytest::Query;
using keytest::ReadFile;

// The seven records of a complete file, as their writer receives them.
KeyFileRecords FixedRecords(uint64_t keyId, uint64_t accId, const std::string& email, const Bytes& signPublicKey,
                            const Bytes& sealedSignPrivateKey) {
  // The order counts, since tests compare rows as inserted. The empty public key of "aes-gcm" is
  // deliberate too: it must arrive in the table as NULL, not as an empty blob.
  return {{{"keyId", std::to_string(keyId)},
           {"accId", std::to_string(accId)},
           {"email", email},
           {"passHashAndBcrypt", "2432"}},
          {{"rsa-oaep", B("rsa-pub"), B("rsa-priv")},
           {"ecdsa-sign", signPublicKey, sealedSignPrivateKey},
           {"aes-gcm", {}, B("wrapped")}}};
}

class PrivKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's directory.
    dir_ = fs::temp_directory_path() / ("privkey_test." + std::to_string(getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process that died before TearDown may have left a directory under the same id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "vorn.key";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the handle still open and locked. It uses EXPECT because gtest's ASSERT macros return
  // without a value, which a function returning a pointer cannot do.
  std::unique_ptr<PrivKey> WriteComplete() {
    auto priv = PrivKey::Open(path_);
    EXPECT_TRUE(priv) << priv.error().msg;
    auto r = (*priv)->WriteRecords(FixedRecords(7, 3, "a@b.c", B("ec-pub"), B("ec-sealed")));
    EXPECT_TRUE(r) << r.error().msg;
    return std::move(*priv);
  }

  fs::path dir_, path_;
};

TEST_F(PrivKeyTest, CreatesTablesInOrderWithTheFixedLayout) {
  // The handle is a temporary, so it is closed before the queries below run.
  ASSERT_TRUE(PrivKey::Open(path_));
  // sqlite_master keeps the text of each CREATE statement, so this pins the layout down to spacing
  // and quoting; rowid order is the order of creation.
  EXPECT_EQ(Query(path_, "SELECT type, name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{
                "table|crypto_keys|CREATE TABLE `crypto_keys` (`name` text,`public_key` blob,`private_key` "
                "blob,PRIMARY KEY (`name`))",
                "table|key_values|CREATE TABLE `key_values` (`name` text,`value` text,PRIMARY KEY (`name`))"}));
  // Only the primary keys' own automatic indexes, nothing declared.
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            std::vector<std::string>{"0"});
}

TEST_F(PrivKeyTest, WritesTheSevenRecordsInOrderAndReadsThemBack) {
  auto priv = WriteComplete();
  // Both tables have a text primary key and so keep a separate rowid, which rises with each insert
  // and shows the order of writing.
  EXPECT_EQ(Query(path_, "SELECT name, value FROM key_values ORDER BY rowid"),
            (std::vector<std::string>{"keyId|7", "accId|3", "email|a@b.c", "passHashAndBcrypt|2432"}));
  EXPECT_EQ(Query(path_, "SELECT name, typeof(public_key), typeof(private_key) FROM crypto_keys ORDER BY rowid"),
            (std::vector<std::string>{"rsa-oaep|blob|blob", "ecdsa-sign|blob|blob", "aes-gcm|null|blob"}));

  KeyValue kv{"email", ""};
  ASSERT_TRUE(priv->GetKV(kv));
  EXPECT_EQ(kv.Value, "a@b.c");
  CryptoKey ec{"ecdsa-sign", {}, {}};
  ASSERT_TRUE(priv->GetKey(ec));
  EXPECT_EQ(ec.PublicKey, B("ec-pub"));
  EXPECT_EQ(ec.PrivateKey, B("ec-sealed"));
  // The stale bytes show that GetKey overwrites the field for a NULL column instead of leaving
  // what the caller had there.
  CryptoKey aes{"aes-gcm", B("stale"), {}};
  ASSERT_TRUE(priv->GetKey(aes));
  EXPECT_TRUE(aes.PublicKey.empty());
  EXPECT_EQ(aes.PrivateKey, B("wrapped"));
}

TEST_F(PrivKeyTest, MissingRecordsAreErrors) {
  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv);
  // Open has already made the tables, so both lookups fail for want of a row, not of a table.
  KeyValue kv{"keyId", ""};
  EXPECT_FALSE((*priv)->GetKV(kv));
  CryptoKey key{"rsa-oaep", {}, {}};
  EXPECT_FALSE((*priv)->GetKey(key));
}

TEST_F(PrivKeyTest, StoredRecordsWinOverLaterInserts) {
  auto priv = WriteComplete();
  // The names of the three crypto keys are stored already, as is "keyId"; such conflicts are
  // skipped without failing the write. The value stays 7 and does not become 99.
  ASSERT_TRUE(priv->WriteRecords({{{"keyId", "99"}, {"extra", "x"}}, FixedRecords(1, 1, "", {}, {}).cryptoKeys}));
  KeyValue kv{"keyId", ""};
  ASSERT_TRUE(priv->GetKV(kv));
  EXPECT_EQ(kv.Value, "7");
}

TEST_F(PrivKeyTest, AFailingWriteRollsEverythingBack) {
  // The trigger below needs an existing crypto_keys table, so a first Open creates the schema and
  // closes again.
  ASSERT_TRUE(PrivKey::Open(path_));
  // The key values go in first; the crypto keys then fail.
  ASSERT_TRUE(Exec(path_, "CREATE TRIGGER refuse BEFORE INSERT ON crypto_keys BEGIN SELECT RAISE(ABORT, 'rsa failed'); "
                          "END"));
  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv);
  auto r = (*priv)->WriteRecords(FixedRecords(7, 3, "a@b.c", {}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "rsa failed");
  // Four key values had been inserted before the trigger fired; a count of 0 shows that they
  // shared one transaction with the crypto keys.
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM key_values"), std::vector<std::string>{"0"});
  // Create on such a file says the same, and stores nothing either.
  priv->reset();
  // Create keeps a file that is already there, so the trigger is still in place and fails this
  // write as well.
  auto created = PrivKey::Create(path_, FixedRecords(7, 3, "a@b.c", {}, {}));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().msg, "rsa failed");
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM key_values"), std::vector<std::string>{"0"});
}

TEST_F(PrivKeyTest, ReopeningACompleteFileChangesNothing) {
  // Resetting closes the database, so the bytes read next are those of a file nobody has open.
  WriteComplete().reset();
  std::string before = ReadFile(path_);
  auto again = PrivKey::Open(path_);
  ASSERT_TRUE(again);
  KeyValue kv{"accId", ""};
  ASSERT_TRUE((*again)->GetKV(kv));
  EXPECT_EQ(kv.Value, "3");
  again->reset();
  // Comparing bytes is stricter than comparing rows: SQLite counts changes in the file's header,
  // so even a commit that leaves the rows equal would show.
  EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(PrivKeyTest, AZeroByteFileIsAnEmptyDatabase) {
  std::ofstream(path_).close();
  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv) << priv.error().msg;
  KeyValue kv{"keyId", ""};
  EXPECT_FALSE((*priv)->GetKV(kv));
}

TEST_F(PrivKeyTest, MissingColumnsAreAddedAndRowsKept) {
  // This table lacks the value column and crypto_keys is absent altogether, so Open has to add a
  // column as well as a table.
  Exec(path_, "CREATE TABLE key_values (name text, PRIMARY KEY (name)); INSERT INTO key_values VALUES ('keyId')");
  auto priv = PrivKey::Open(path_);
  ASSERT_TRUE(priv) << priv.error().msg;
  EXPECT_EQ(Query(path_, "SELECT name FROM pragma_table_info('key_values')"),
            (std::vector<std::string>{"name", "value"}));
  // A row that was there before the column reads NULL in it.
  EXPECT_EQ(Query(path_, "SELECT name, value FROM key_values"), std::vector<std::string>{"keyId|<null>"});
}

TEST_F(PrivKeyTest, ForeignOrDamagedFilesAreRefusedAndLeftAlone) {
  WriteComplete().reset();
  std::string complete = ReadFile(path_);
  struct Case {
    std::string name;
    std::string content;
  };
  // An SQLite header is 100 bytes long. The second case is a valid header with no pages behind it,
  // the third the same header followed by bytes that form no page.
  const std::vector<Case> cases = {
      {"text file", "this is not a key file\n"},
      {"sqlite header only", complete.substr(0, 100)},
      {"garbage pages", std::string(complete.substr(0, 100)) + std::string(8000, '\xa5')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    auto priv = PrivKey::Open(path_);
    // Either outcome is accepted: Open may refuse the file, or succeed and then find no record.
    // What must hold both ways is the byte comparison at the end of the loop.
    if (priv) {
      KeyValue kv{"keyId", ""};
      EXPECT_FALSE((*priv)->GetKV(kv));
      priv->reset();
    }
    EXPECT_EQ(ReadFile(path_), c.content);
  }
}

TEST_F(PrivKeyTest, InitEndsTheProcessWhenTheFileCannotBeOpened) {
  fs::create_directories(path_);  // a directory where the file should be
  // EXPECT_EXIT runs Init in a child process, so its exit does not end the test program; the
  // pattern is matched against what the child wrote to stderr.
  EXPECT_EXIT(PrivKey::Init(path_), ::testing::ExitedWithCode(1), "key file .*vorn.key");
}

TEST_F(PrivKeyTest, ACreateThatCannotMakeTheFileLeavesNone) {
  // The parent directory does not exist either, and Create must not make it.
  const fs::path missing = dir_ / "no such dir" / "vorn.key";
  auto priv = PrivKey::Create(missing.string(), FixedRecords(11, 12, "x@y.z", B("pub"), B("sealed")));
  EXPECT_FALSE(priv);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

TEST_F(PrivKeyTest, CreateWritesTheRecordsIntoAPrivateFile) {
  auto priv = PrivKey::Create(path_, FixedRecords(11, 12, "x@y.z", B("pub"), B("sealed")));
  ASSERT_TRUE(priv) << priv.error().msg;
  KeyValue kv{"keyId", ""};
  ASSERT_TRUE((*priv)->GetKV(kv));
  EXPECT_EQ(kv.Value, "11");
  // Create only stores the records; opening the private keys still takes an Unlock.
  EXPECT_EQ((*priv)->UnlockedVersion(), 0);
  // Only the user may read the sealed keys.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace vorncli::privkey
