// Rewriting an unlocked v1 key file as v2, atomically.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <filesystem>

#include "vorncli/privkey/privkey.h"
#include "vorncli/privkey/records.h"
#include "vorncli/privkey/replace_file.h"
#include "vorncli/privkey/sealer.h"

namespace vorncli::privkey {
namespace {

using tovel::Fail;

// Wipes a plaintext private key when it goes out of scope.
struct Wiped {
  Bytes bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

// Writes the v2 form of this (unlocked v1) file at `path` and reads it back:
// the new file must unlock with the same password and give the same keys.
Result<void> PrivKey::writeV2Replacement(const std::string& path, const KeySealer& sealer) const {
  std::vector<KeyValue> kvs;
  for (const char* name : {kKeyIdRecord, kAccIdRecord, kEmailRecord}) {
    KeyValue kv{name, ""};
    if (auto r = GetKV(kv); !r) return Fail(fmt::format("{}: {}", name, r.error().msg));
    kvs.push_back(std::move(kv));
  }
  // The content format recorded at a sign-in, when there was one.
  if (KeyValue format{kContentFormatRecord, ""}; GetKV(format)) kvs.push_back(std::move(format));
  for (KeyValue& kv : sealer.KeyValues()) kvs.push_back(std::move(kv));

  std::vector<CryptoKey> keys;
  std::vector<Wiped> ders;
  ders.reserve(2);  // no copies of a plaintext key left behind
  for (const char* name : {kRsaKeyRecord, kSignKeyRecord}) {
    CryptoKey rec{name, {}, {}};
    if (auto r = GetKey(rec); !r) return Fail(fmt::format("{}: {}", name, r.error().msg));
    auto der = OpenPrivateKey(name);
    if (!der) return std::unexpected(der.error());
    ders.push_back(Wiped{std::move(*der)});
    auto sealed = sealer.Seal(name, ders.back().bytes);
    if (!sealed) return std::unexpected(sealed.error());
    keys.push_back({name, std::move(rec.PublicKey), std::move(*sealed)});
  }
  CryptoKey content{kContentKeyRecord, {}, {}};
  if (auto r = GetKey(content); !r) return Fail(fmt::format("{}: {}", kContentKeyRecord, r.error().msg));
  keys.push_back(content);

  if (auto r = CreatePrivateFile(path); !r) return r;
  auto fresh = Open(path);
  if (!fresh) return std::unexpected(fresh.error());
  if (auto written = (*fresh)->WriteRecords({kvs, keys}); !written) return written;

  // Read back through a new connection, as the next start will.
  fresh->reset();
  auto check = Open(path);
  if (!check) return std::unexpected(check.error());
  auto version = (*check)->Version();
  if (!version || *version != 2) return Fail("key file: the rewritten file does not read as v2");
  if (auto r = (*check)->Unlock(passHash_); !r) return Fail("key file: the rewritten file does not unlock");
  for (size_t i = 0; i < ders.size(); ++i) {
    auto again = (*check)->OpenPrivateKey(keys[i].Name);
    if (!again || *again != ders[i].bytes) {
      if (again) OPENSSL_cleanse(again->data(), again->size());
      return Fail(fmt::format("key file: {} differs in the rewritten file", keys[i].Name));
    }
    OPENSSL_cleanse(again->data(), again->size());
  }
  return {};
}

Result<void> PrivKey::MigrateToV2(const tovel::crypt::ScryptParams& params) {
  if (unlocked_ == 0) return Fail("key file is locked");
  if (unlocked_ != 1) return Fail("key file is not v1");
  auto sealer = KeySealer::New(passHash_, params);
  if (!sealer) return std::unexpected(sealer.error());

  // A key file reached through a symbolic link is rewritten where it lives:
  // renaming over the link would replace the link and leave the v1 file.
  std::error_code ec;
  const std::string target = std::filesystem::canonical(path_, ec).string();
  if (ec) return Fail(fmt::format("key file {}: {}", path_, ec.message()));
  // SQLite would apply a journal left beside the old file to the new one.
  for (const char* suffix : {"-journal", "-wal"}) {
    if (std::filesystem::exists(target + suffix)) {
      return Fail(fmt::format("key file has a {} file: not rewritten", suffix + 1));
    }
  }
  const std::string next = ReplacementPath(target);
  if (auto r = writeV2Replacement(next, *sealer); !r) {
    RemoveWithJournal(next);
    return r;
  }
  auto replaced = ReplaceDurably(next, target);
  if (!replaced && std::filesystem::exists(next)) {  // not renamed: the old file stands
    RemoveWithJournal(next);
    return replaced;
  }
  // Renamed: from here on the file at path_ is the v2 one.
  auto db = openDb(path_);
  if (!db) return Fail(fmt::format("key file rewritten as v2 but not reopened: {}", db.error().msg));
  db_ = std::move(*db);
  sealer_ = std::make_unique<KeySealer>(std::move(*sealer));
  OPENSSL_cleanse(passHash_.data(), passHash_.size());
  unlocked_ = 2;
  return replaced;
}

}  // namespace vorncli::privkey
