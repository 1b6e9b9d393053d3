/*
 * Turns a content key into the text of a transfer file and back. Sealing derives a sealer from the
 * passphrase hash and writes its cost, salt and verifier beside the sealed key; opening parses
 * those fields strictly, derives the same sealer from them, compares verifiers and only then
 * decrypts.
 */
#include "vorncli/privkey/key_transfer.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <charconv>
#include <vector>

#include "vorncli/privkey/records.h"
#include "vorncli/privkey/replace_file.h"
#include "vorncli/privkey/sealer.h"

namespace vorncli::privkey {
namespace {

namespace crypt = tovel::crypt;
using tovel::Fail;

std::string_view Magic(SealedKeyKind kind) {
  return kind == SealedKeyKind::Export ? "vorn content key export 1" : "vorn content key pending 1";
}

// Keeps empty parts, so n separators give n + 1 parts: "a\n" gives "a" and "". The parts are views
// into the text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  // from_chars skips no spaces and takes no plus sign, and reports a value too large for T; the
  // pointer check refuses a tail, as in "1024x".
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// The fields of a file of the given kind, exactly as SealContentKey writes them.
struct Fields {
  crypt::ScryptParams params;
  Bytes salt, verifier, sealed;
};

Result<Fields> Parse(SealedKeyKind kind, std::string_view text) {
  auto bad = [] { return Fail(kNotAKeyTransferFile); };
  auto lines = Split(text, '\n');
  // Five lines that each end in a newline split into six parts, the last one empty. A missing
  // final newline gives five parts and an added line seven, and both are refused.
  if (lines.size() != 6 || !lines[5].empty() || lines[0] != Magic(kind)) return bad();
  auto kdf = Split(lines[1], ' ');
  Fields f;
  if (kdf.size() != 5 || kdf[0] != "kdf" || kdf[1] != kScrypt || !ParseDecimal(kdf[2], f.params.n) ||
      !ParseDecimal(kdf[3], f.params.r) || !ParseDecimal(kdf[4], f.params.p))
    return bad();
  struct HexLine {
    std::string_view line, name;
    Bytes* out;
  };
  for (const HexLine& h : {HexLine{lines[2], "salt", &f.salt}, HexLine{lines[3], "verifier", &f.verifier},
                           HexLine{lines[4], "key", &f.sealed}}) {
    auto parts = Split(h.line, ' ');
    if (parts.size() != 2 || parts[0] != h.name) return bad();
    auto bytes = crypt::HexDecode(parts[1]);
    if (!bytes) return bad();
    *h.out = std::move(*bytes);
  }
  // OpenSealedContentKey compares sizeof(Key) bytes of the verifier, so a shorter one must not get
  // past here.
  if (f.verifier.size() != sizeof(Key)) return bad();
  return f;
}

}  // namespace

Result<std::string> SealContentKey(SealedKeyKind kind, const Key& contentKey, const Key& passHash,
                                   const crypt::ScryptParams& params) {
  auto sealer = KeySealer::New(passHash, params);
  if (!sealer) return std::unexpected(sealer.error());
  // The kind's first line is bound into the seal: a file whose first line is changed to the other
  // kind still parses as that kind, but its key does not open.
  auto sealed = sealer->Seal(Magic(kind), {contentKey.data(), contentKey.size()});
  if (!sealed) return std::unexpected(sealed.error());
  return fmt::format("{}\nkdf {} {} {} {}\nsalt {}\nverifier {}\nkey {}\n", Magic(kind), kScrypt, params.n,
                     params.r, params.p, crypt::HexEncode(sealer->Salt()), crypt::HexEncode(sealer->Verifier()),
                     crypt::HexEncode(*sealed));
}

Result<Key> OpenSealedContentKey(SealedKeyKind kind, std::string_view text, const Key& passHash) {
  auto f = Parse(kind, text);
  if (!f) return std::unexpected(f.error());
  auto sealer = KeySealer::FromParams(passHash, f->params, std::move(f->salt));
  if (!sealer) return Fail(kNotAKeyTransferFile);  // a salt or cost no writer records
  // Compared before anything is decrypted, so a failure to open further down means damage and not
  // a wrong passphrase.
  if (CRYPTO_memcmp(sealer->Verifier().data(), f->verifier.data(), sizeof(Key)) != 0) return Fail(kWrongPassword);
  auto plain = sealer->Open(Magic(kind), f->sealed);
  if (!plain || plain->size() != sizeof(Key)) {
    if (plain) OPENSSL_cleanse(plain->data(), plain->size());
    return Fail(kDamagedKeyTransferFile);
  }
  Key key;
  std::copy(plain->begin(), plain->end(), key.begin());
  OPENSSL_cleanse(plain->data(), plain->size());
  return key;
}

Result<std::string> ReadKeyTransferFile(const std::string& path) {
  auto text = ReadSmallFile(path, kMaxKeyTransferFile);
  if (!text) return std::unexpected(text.error());
  if (!*text) return Fail(fmt::format("{}: {}", path, kNotAKeyTransferFile));
  return std::move(**text);
}

std::string PendingKeyPath(const std::string& keyPath) {
  std::string path = keyPath;
  path.append(".import");
  return path;
}

}  // namespace vorncli::privkey
