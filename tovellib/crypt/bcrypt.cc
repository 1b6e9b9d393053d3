// bcrypt (the eksblowfish password hash) over a byte string.
//
// The key is the password's bytes followed by one zero byte, cut to 72 bytes;
// zero bytes inside the password are key bytes like any other. The text form
// is "$2a$" + two-digit cost + "$" + 22 characters of salt + 31 characters of
// hash, both in bcrypt's own base64 alphabet.
#include <openssl/crypto.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "tovellib/crypt/blowfish_tables.h"
#include "tovellib/crypt/crypt.h"

namespace tovel::crypt {
namespace {

constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashSize = 23;  // the last of the 24 output bytes is dropped
constexpr size_t kSaltChars = 22;
constexpr size_t kHashChars = 31;
constexpr size_t kPrefixSize = 7;  // "$2a$14$"
constexpr size_t kTextSize = kPrefixSize + kSaltChars + kHashChars;
constexpr size_t kMaxKeySize = 72;

constexpr char kAlphabet[] = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> AlphabetValues() {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kValues = AlphabetValues();

// Base64 bit order, bcrypt alphabet, no padding.
std::string Encode(const uint8_t* data, size_t n) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Decodes `text` into exactly `n` bytes; unused low bits of the last
// character are ignored. False on a character outside the alphabet.
bool Decode(std::string_view text, uint8_t* out, size_t n) {
  uint32_t acc = 0;
  int bits = 0;
  size_t produced = 0;
  for (char c : text) {
    const uint8_t v = kValues[static_cast<uint8_t>(c)];
    if (v == kInvalid) return false;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (produced < n) out[produced++] = static_cast<uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return produced == n;
}

class Blowfish {
 public:
  Blowfish() {
    std::memcpy(p_, blowfish::kInitP, sizeof p_);
    std::memcpy(s_, blowfish::kInitS, sizeof s_);
  }
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;
  ~Blowfish() {
    OPENSSL_cleanse(p_, sizeof p_);
    OPENSSL_cleanse(s_, sizeof s_);
  }

  void Encipher(uint32_t& left, uint32_t& right) const {
    uint32_t l = left ^ p_[0];
    uint32_t r = right;
    for (int i = 1; i <= 16; i += 2) {
      r ^= F(l) ^ p_[i];
      l ^= F(r) ^ p_[i + 1];
    }
    left = r ^ p_[17];
    right = l;
  }

  // The key schedule with a salt stream mixed into every block (the first
  // expansion of eksblowfish). Expand() is the same without salt.
  void ExpandWithSalt(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
    MixKey(key);
    size_t pos = 0;
    uint32_t l = 0, r = 0;
    auto next_block = [&] {
      l ^= StreamWord(salt, pos);
      r ^= StreamWord(salt, pos);
      Encipher(l, r);
    };
    for (int i = 0; i < 18; i += 2) {
      next_block();
      p_[i] = l;
      p_[i + 1] = r;
    }
    for (auto& box : s_) {
      for (int i = 0; i < 256; i += 2) {
        next_block();
        box[i] = l;
        box[i + 1] = r;
      }
    }
  }

  void Expand(std::span<const uint8_t> key) {
    MixKey(key);
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
      Encipher(l, r);
      p_[i] = l;
      p_[i + 1] = r;
    }
    for (auto& box : s_) {
      for (int i = 0; i < 256; i += 2) {
        Encipher(l, r);
        box[i] = l;
        box[i + 1] = r;
      }
    }
  }

  // Next 4 bytes of `data` read cyclically from `pos`, big-endian.
  static uint32_t StreamWord(std::span<const uint8_t> data, size_t& pos) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= data.size()) pos = 0;
      w = (w << 8) | data[pos++];
    }
    return w;
  }

 private:
  uint32_t F(uint32_t x) const {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xff]) ^ s_[2][(x >> 8) & 0xff]) + s_[3][x & 0xff];
  }

  void MixKey(std::span<const uint8_t> key) {
    size_t pos = 0;
    for (auto& word : p_) word ^= StreamWord(key, pos);
  }

  uint32_t p_[18];
  uint32_t s_[4][256];
};

// The raw 23-byte bcrypt digest of `password` under `salt` and `cost`.
std::array<uint8_t, kHashSize> Digest(ByteView password, const uint8_t (&salt)[kSaltSize], int cost) {
  uint8_t key[kMaxKeySize] = {};
  const size_t copied = std::min(password.size(), kMaxKeySize);
  if (copied > 0) std::memcpy(key, password.data(), copied);
  // The terminating zero byte is already in place when there is room for it.
  const size_t key_size = std::min(password.size() + 1, kMaxKeySize);
  const std::span<const uint8_t> key_view(key, key_size);
  const std::span<const uint8_t> salt_view(salt, kSaltSize);

  Blowfish bf;
  bf.ExpandWithSalt(key_view, salt_view);
  const uint64_t rounds = uint64_t{1} << cost;
  for (uint64_t i = 0; i < rounds; ++i) {
    bf.Expand(key_view);
    bf.Expand(salt_view);
  }
  OPENSSL_cleanse(key, sizeof key);

  static constexpr char kMagic[] = "OrpheanBeholderScryDoubt";
  const std::span<const uint8_t> magic(reinterpret_cast<const uint8_t*>(kMagic), 24);
  uint32_t words[6];
  size_t pos = 0;
  for (auto& w : words) w = Blowfish::StreamWord(magic, pos);
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 6; j += 2) bf.Encipher(words[j], words[j + 1]);
  }
  std::array<uint8_t, 24> full;
  for (int i = 0; i < 6; ++i) {
    full[4 * i] = static_cast<uint8_t>(words[i] >> 24);
    full[4 * i + 1] = static_cast<uint8_t>(words[i] >> 16);
    full[4 * i + 2] = static_cast<uint8_t>(words[i] >> 8);
    full[4 * i + 3] = static_cast<uint8_t>(words[i]);
  }
  std::array<uint8_t, kHashSize> out;
  std::copy_n(full.begin(), kHashSize, out.begin());
  OPENSSL_cleanse(full.data(), full.size());
  OPENSSL_cleanse(words, sizeof words);
  return out;
}

std::string HashText(std::string_view version, int cost, const uint8_t (&salt)[kSaltSize],
                     const std::array<uint8_t, kHashSize>& digest) {
  return fmt::format("$2{}${:02}${}{}", version, cost, Encode(salt, kSaltSize), Encode(digest.data(), digest.size()));
}

struct ParsedHash {
  char version;  // 'a', 'b' or 'y'
  int cost;
  uint8_t salt[kSaltSize];
};

Result<ParsedHash> ParseHash(std::string_view text) {
  if (text.size() < kTextSize) return Fail("crypto/bcrypt: hashedSecret too short to be a bcrypted password");
  if (text.size() > kTextSize) return Fail("crypto/bcrypt: hashedSecret too long to be a bcrypted password");
  if (text[0] != '$') {
    return Fail(fmt::format("crypto/bcrypt: bcrypt hashes must start with '$', but hashedSecret started with '{}'",
                            text[0]));
  }
  ParsedHash parsed{};
  parsed.version = text[2];
  if (text[1] != '2' || (parsed.version != 'a' && parsed.version != 'b' && parsed.version != 'y') ||
      text[3] != '$') {
    return Fail("crypto/bcrypt: unsupported bcrypt version");
  }
  const char d1 = text[4], d2 = text[5];
  if (d1 < '0' || d1 > '9' || d2 < '0' || d2 > '9' || text[6] != '$') {
    return Fail("crypto/bcrypt: malformed cost");
  }
  parsed.cost = (d1 - '0') * 10 + (d2 - '0');
  if (parsed.cost < kMinCost || parsed.cost > kMaxCost) {
    return Fail(fmt::format("crypto/bcrypt: cost {} is outside allowed inclusive range {}..{}", parsed.cost,
                            kMinCost, kMaxCost));
  }
  if (!Decode(text.substr(kPrefixSize, kSaltChars), parsed.salt, kSaltSize)) {
    return Fail("crypto/bcrypt: malformed salt");
  }
  uint8_t ignored[kHashSize];
  if (!Decode(text.substr(kPrefixSize + kSaltChars), ignored, kHashSize)) {
    return Fail("crypto/bcrypt: malformed hash");
  }
  return parsed;
}

}  // namespace

Result<std::string> BcryptGenerate(ByteView password, int cost) {
  if (cost < kMinCost || cost > kMaxCost) {
    return Fail(fmt::format("crypto/bcrypt: cost {} is outside allowed inclusive range {}..{}", cost, kMinCost,
                            kMaxCost));
  }
  uint8_t salt[kSaltSize];
  if (auto r = RandomBytes(salt); !r) return std::unexpected(r.error());
  auto digest = Digest(password, salt, cost);
  return HashText("a", cost, salt, digest);
}

Result<void> BcryptCompare(std::string_view hash, ByteView password) {
  auto parsed = ParseHash(hash);
  if (!parsed) return std::unexpected(parsed.error());
  auto digest = Digest(password, parsed->salt, parsed->cost);
  // The salt and hash characters are compared as written, so the 31 hash
  // characters are re-encoded and compared in constant time.
  const std::string expected = Encode(digest.data(), digest.size());
  const std::string_view stored = hash.substr(kPrefixSize + kSaltChars);
  if (CRYPTO_memcmp(expected.data(), stored.data(), kHashChars) != 0) {
    return Fail("crypto/bcrypt: hashedPassword is not the hash of the given password");
  }
  return {};
}

}  // namespace tovel::crypt
