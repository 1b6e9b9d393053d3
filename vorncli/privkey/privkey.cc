/*
 * Keeps a key file as a SQLite database with one table of text values and one of key blobs, and
 * reads and writes its records by name. Open connects, checks the version and then brings the
 * tables up to the expected layout, so the record methods can rely on both tables being there.
 * Bulk inserts share one generated statement that leaves rows with an existing name alone, while
 * the content key and the content format have methods of their own that overwrite. All of this
 * runs on the connection in db_, which MigrateToV2 swaps for one on the rewritten file.
 */
#include "vorncli/privkey/privkey.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <set>
#include <string_view>

#include "tovellib/log.h"
#include "vorncli/privkey/records.h"
#include "vorncli/privkey/sealer.h"

namespace vorncli::privkey {
namespace {

using tovel::Fail;
using tovel::sqlite::Db;
using tovel::sqlite::Transaction;

struct Column {
  std::string_view name;
  std::string_view type;
};

// The columns repeat what createSql declares, because ensureSchema uses createSql for a missing
// table and the columns for an incomplete one. The two must be kept in step. numColumns stops the
// loop before the empty third slot of `key_values`.
struct Table {
  std::string_view name;
  std::string_view createSql;
  std::array<Column, 3> columns;
  size_t numColumns;
};

// Tables in creation order. The layout is shared with every other client of
// the service, so the statements are fixed byte for byte.
constexpr std::array<Table, 2> kTables{{
    {"crypto_keys",
     "CREATE TABLE `crypto_keys` (`name` text,`public_key` blob,`private_key` blob,PRIMARY KEY (`name`))",
     {{{"name", "text"}, {"public_key", "blob"}, {"private_key", "blob"}}},
     3},
    {"key_values",
     "CREATE TABLE `key_values` (`name` text,`value` text,PRIMARY KEY (`name`))",
     {{{"name", "text"}, {"value", "text"}, {}}},
     2},
}};

// "INSERT INTO `t` (`a`,`b`) VALUES (?,?),(?,?) ON CONFLICT DO NOTHING" for
// rows of the given width; only placeholders vary, never values.
std::string multiRowInsert(std::string_view head, size_t width, size_t rows) {
  // One group of placeholders is built and then repeated: width 3 gives "(?,?,?)", and two rows
  // give "(?,?,?),(?,?,?)". Zero rows would leave VALUES with nothing after it, so both callers
  // return early on an empty list.
  std::string row = "(";
  for (size_t i = 0; i < width; ++i) row += i ? ",?" : "?";
  row += ")";
  std::string sql(head);
  for (size_t r = 0; r < rows; ++r) {
    if (r) sql += ",";
    sql += row;
  }
  sql += " ON CONFLICT DO NOTHING";
  return sql;
}

}  // namespace

PrivKey::PrivKey(std::unique_ptr<Db> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

// The password hash stays in memory after unlocking because MigrateToV2 builds the sealer from it
// and unlocks the rewritten file with it.
PrivKey::~PrivKey() { OPENSSL_cleanse(passHash_.data(), passHash_.size()); }

// Kept apart from Open because MigrateToV2 also reconnects through it after the rename. SQLite
// holds these settings per connection, so each new one has to set them again.
Result<std::unique_ptr<Db>> PrivKey::openDb(const std::string& path) {
  auto db = Db::Open(path);  // serialized threading mode, 5000 ms busy wait
  if (!db) return std::unexpected(db.error());
  for (const char* pragma : {"PRAGMA locking_mode = NORMAL", "PRAGMA synchronous = NORMAL"})
    if (auto r = (*db)->Exec(pragma); !r) return std::unexpected(r.error());
  return db;
}

Result<std::unique_ptr<PrivKey>> PrivKey::Open(const std::string& keyPath) {
  auto db = openDb(keyPath);
  if (!db) return std::unexpected(db.error());
  std::unique_ptr<PrivKey> priv(new PrivKey(std::move(*db), keyPath));
  // Nothing, not even a missing column, is written to a file of another version.
  if (auto r = priv->refuseUnknownVersion(); !r) return std::unexpected(r.error());
  if (auto r = priv->ensureSchema(); !r) return std::unexpected(r.error());
  return priv;
}

// Creates a missing table and adds a missing column; existing rows are never
// touched.
Result<void> PrivKey::ensureSchema() {
  for (const Table& table : kTables) {
    auto exists = db_->Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!exists) return std::unexpected(exists.error());
    exists->Bind(1, table.name);
    // An aggregate without GROUP BY yields exactly one row, so only an error needs checking here,
    // not whether a row came back.
    auto row = exists->Step();
    if (!row) return std::unexpected(row.error());
    if (exists->Int(0) == 0) {
      if (auto r = db_->Exec(std::string(table.createSql)); !r) return std::unexpected(r.error());
      continue;
    }
    auto info = db_->Prepare("SELECT name FROM pragma_table_info(?)");
    if (!info) return std::unexpected(info.error());
    info->Bind(1, table.name);
    // The column names are read to the end before the first ALTER, so the table is not changed
    // while it is being listed.
    std::set<std::string> present;
    for (;;) {
      auto more = info->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      present.insert(info->Text(0));
    }
    for (size_t i = 0; i < table.numColumns; ++i) {
      const Column& col = table.columns[i];
      if (present.contains(std::string(col.name))) continue;
      // Identifiers cannot be bound as parameters, so they are formatted in; they come only from
      // kTables. A `crypto_keys` table lacking its last column gets "ALTER TABLE `crypto_keys` ADD
      // `private_key` blob".
      auto sql = fmt::format("ALTER TABLE `{}` ADD `{}` {}", table.name, col.name, col.type);
      if (auto r = db_->Exec(sql); !r) return std::unexpected(r.error());
    }
  }
  return {};
}

// For callers that cannot go on without the key file. The dereference after the check relies on
// VFATAL not returning.
std::unique_ptr<PrivKey> PrivKey::Init(const std::string& keyPath) {
  auto priv = Open(keyPath);
  if (!priv) VFATAL("key file {}: {}", keyPath, priv.error().msg);
  return std::move(*priv);
}

// A name already in the table keeps its old value and the call still succeeds, so this cannot be
// used to update a record.
Result<void> PrivKey::insertKeyValues(const std::vector<KeyValue>& kvs) {
  if (kvs.empty()) return {};
  auto stmt = db_->Prepare(multiRowInsert("INSERT INTO `key_values` (`name`,`value`) VALUES ", 2, kvs.size()));
  if (!stmt) return std::unexpected(stmt.error());
  // SQLite numbers parameters from 1 and across all rows: the second pair binds to 3 and 4.
  int i = 1;
  for (const KeyValue& kv : kvs) {
    stmt->Bind(i++, kv.Name);
    stmt->Bind(i++, kv.Value);
  }
  return stmt->Run();
}

Result<void> PrivKey::insertCryptoKeys(const std::vector<CryptoKey>& keys) {
  if (keys.empty()) return {};
  auto stmt = db_->Prepare(multiRowInsert(
      "INSERT INTO `crypto_keys` (`name`,`public_key`,`private_key`) VALUES ", 3, keys.size()));
  if (!stmt) return std::unexpected(stmt.error());
  int i = 1;
  for (const CryptoKey& key : keys) {
    stmt->Bind(i++, key.Name);
    stmt->BindBlob(i++, key.PublicKey);  // empty binds NULL ("aes-gcm" has no public key)
    stmt->BindBlob(i++, key.PrivateKey);
  }
  return stmt->Run();
}

// Both tables are filled in one transaction, so a failure among the keys also undoes the key
// values inserted before them.
Result<void> PrivKey::WriteRecords(const KeyFileRecords& records) {
  auto tx = Transaction::Begin(*db_);  // plain deferred BEGIN
  if (!tx) return std::unexpected(tx.error());
  if (auto r = insertKeyValues(records.keyValues); !r) return r;
  if (auto r = insertCryptoKeys(records.cryptoKeys); !r) return r;
  return tx->Commit();  // the destructor rolls back on every other way out
}

Result<std::unique_ptr<PrivKey>> PrivKey::Create(const std::string& keyPath, const KeyFileRecords& records) {
  // Only the user may read the sealed keys. SQLite then opens the empty file
  // as a new database.
  if (int fd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  auto priv = Open(keyPath);
  if (!priv) return std::unexpected(priv.error());
  if (auto r = (*priv)->WriteRecords(records); !r) return std::unexpected(r.error());
  return priv;
}

// The old wrapped key is saved under kReplacedContentKeyRecord in the same transaction as the
// update, so the file never holds the new key without the saved row. A row already saved under
// that name is kept as it is. A missing content key fails before anything is written.
Result<void> PrivKey::ReplaceWrappedContentKey(const Bytes& wrapped) {
  CryptoKey old{kContentKeyRecord, {}, {}};
  if (auto r = GetKey(old); !r) return Fail(fmt::format("{}: {}", kContentKeyRecord, r.error().msg));
  auto tx = Transaction::Begin(*db_);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = insertCryptoKeys({{kReplacedContentKeyRecord, {}, old.PrivateKey}}); !r) return r;
  auto stmt = db_->Prepare("UPDATE `crypto_keys` SET `private_key` = ? WHERE `name` = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindBlob(1, wrapped);
  stmt->Bind(2, kContentKeyRecord);
  if (auto r = stmt->Run(); !r) return r;
  return tx->Commit();
}

// A missing record is a normal result and gives an empty optional; a failed read or a malformed
// value is an error.
Result<std::optional<uint32_t>> PrivKey::ContentFormat() const {
  KeyValue kv{kContentFormatRecord, ""};
  if (auto r = GetKV(kv); !r) {
    if (r.error().msg == kRecordNotFound) return std::optional<uint32_t>{};
    return std::unexpected(r.error());
  }
  uint32_t format = 0;
  // from_chars stops at the first non-digit, so the end check is what rejects "2x". Empty text, a
  // leading space or sign, and "4294967296", which overflows 32 bits, set ec instead.
  auto [end, ec] = std::from_chars(kv.Value.data(), kv.Value.data() + kv.Value.size(), format, 10);
  if (ec != std::errc() || end != kv.Value.data() + kv.Value.size() || format == 0)
    return Fail(fmt::format("{}: not a content format: '{}'", kContentFormatRecord, kv.Value));
  return format;
}

// Unlike insertKeyValues, this replaces an earlier value. Zero must not be passed, since
// ContentFormat rejects it when reading back.
Result<void> PrivKey::RecordContentFormat(uint32_t format) {
  auto stmt = db_->Prepare(
      "INSERT INTO `key_values` (`name`,`value`) VALUES (?,?) ON CONFLICT(`name`) DO UPDATE SET `value` = "
      "excluded.`value`");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->Bind(1, kContentFormatRecord);
  stmt->Bind(2, std::to_string(format));
  return stmt->Run();
}

// The caller sets kv.Name and gets kv.Value filled in; on failure the value is left alone.
// ContentFormat recognises a missing row by comparing the message with kRecordNotFound, so that
// text must be passed on unchanged.
Result<void> PrivKey::GetKV(KeyValue& kv) const {
  auto stmt = db_->Prepare("SELECT `value` FROM `key_values` WHERE `name` = ? ORDER BY `name` LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->Bind(1, kv.Name);
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return Fail(kRecordNotFound);
  kv.Value = stmt->Text(0);
  return {};
}

// Returns the private key blob exactly as stored; nothing is unsealed here.
Result<void> PrivKey::GetKey(CryptoKey& key) const {
  auto stmt = db_->Prepare(
      "SELECT `public_key`, `private_key` FROM `crypto_keys` WHERE `name` = ? ORDER BY `name` LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->Bind(1, key.Name);
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return Fail(kRecordNotFound);
  key.PublicKey = stmt->Blob(0);
  key.PrivateKey = stmt->Blob(1);
  return {};
}

}  // namespace vorncli::privkey
