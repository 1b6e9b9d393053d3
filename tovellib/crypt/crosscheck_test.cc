// Cross-checks of the AEAD and KDF primitives with Python's `cryptography`
// package (python3-cryptography), an implementation written apart from ours.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/testing/python_script.h"

namespace tovel::crypt {
namespace {

// Reads one request per line, an operation and its hex fields, and prints exactly one line for
// each. Exceptions are caught per request, so a refusal does not shift the answers after it. For
// SIV, empty associated data is passed as None. SIV distinguishes no associated data from one
// empty string, so the cases with size 0 require SivSeal to treat empty as absent.
constexpr char kScript[] = R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, AESSIV
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.scrypt import Scrypt
for line in sys.stdin:
    f = line.split()
    op, a = f[0], [b"" if x == "-" else bytes.fromhex(x) for x in f[1:]]
    try:
        if op == "sivseal":
            k, p, ad = a
            out = AESSIV(k).encrypt(p, [ad] if ad else None)
        elif op == "sivopen":
            k, s, ad = a
            out = AESSIV(k).decrypt(s, [ad] if ad else None)
        elif op == "gcmseal":
            k, n, p, ad = a
            out = n + AESGCM(k).encrypt(n, p, ad or None)
        elif op == "gcmopen":
            k, s, ad = a
            out = AESGCM(k).decrypt(s[:12], s[12:], ad or None)
        elif op == "hkdf":
            k, info, salt, n = a
            out = HKDF(hashes.SHA256(), int(n.hex(), 16), salt or None, info or None).derive(k)
        elif op == "scrypt":
            pw, salt, n, r, p, l = a
            out = Scrypt(salt, int(l.hex(), 16), int(n.hex(), 16), int(r.hex(), 16), int(p.hex(), 16)).derive(pw)
        print(out.hex() or "-")
    except Exception:
        print("refused")
)";

// An empty field would vanish when the script splits the line at spaces, and the remaining fields
// would no longer unpack; "-" keeps its place.
std::string Hx(ByteView b) { return b.empty() ? "-" : HexEncode(b); }
// Numbers travel as 8 big-endian bytes, since the script decodes every field as hex bytes first:
// 32 becomes 0000000000000020.
std::string Num(uint64_t n) { return HexEncode(Bytes{static_cast<uint8_t>(n >> 56), static_cast<uint8_t>(n >> 48),
                                                     static_cast<uint8_t>(n >> 40), static_cast<uint8_t>(n >> 32),
                                                     static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}); }

// One answer per request line: the hex of the result, "-" for an empty one,
// "refused" for a failure.
std::vector<std::string> RunPython(const std::vector<std::string>& requests) {
  return testing::RunPythonScript(kScript, requests);
}

Bytes Random(size_t n) {
  Bytes b(n);
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns Bytes.
  EXPECT_TRUE(RandomBytes(b));
  return b;
}

TEST(CryptoCrossCheck, AesSivMatchesBothWays) {
  if (!testing::PythonCryptographyPresent()) GTEST_SKIP() << "python3-cryptography not installed";
  struct Case {
    Bytes key, plain, ad;
  };
  std::vector<Case> cases;
  // SIV splits its key in half, so 64 and 32 bytes select AES-256 and AES-128. Sizes 15, 16 and 17
  // surround the block size, where SIV changes how it treats the last input. The loops give 2 * 5
  // * 3 = 30 cases.
  for (size_t keySize : {size_t{64}, size_t{32}})
    for (size_t size : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{255}})
      for (size_t adSize : {size_t{0}, size_t{16}, size_t{21}})
        cases.push_back({Random(keySize), Random(size), Random(adSize)});
  std::vector<std::string> requests;
  std::vector<Bytes> ours;
  for (const Case& c : cases) {
    // SIV takes no random nonce here, so equal inputs give equal output and the sealed bytes can
    // be compared directly. Each case adds two requests: seal at 2 * i, open at 2 * i + 1.
    ours.push_back(SivSeal(c.key, c.plain, c.ad).value());
    requests.push_back("sivseal " + Hx(c.key) + " " + Hx(c.plain) + " " + Hx(c.ad));
    requests.push_back("sivopen " + Hx(c.key) + " " + Hx(ours.back()) + " " + Hx(c.ad));
  }
  const auto answers = RunPython(requests);
  // Stops before the indexing below, which would run past the end if the script had died early.
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(requests[2 * i]);
    EXPECT_EQ(answers[2 * i], HexEncode(ours[i]));
    EXPECT_EQ(answers[2 * i + 1], HexEncode(cases[i].plain));
  }
}

TEST(CryptoCrossCheck, RandomNonceGcmOpensBothWays) {
  if (!testing::PythonCryptographyPresent()) GTEST_SKIP() << "python3-cryptography not installed";
  std::vector<std::string> requests;
  std::vector<Bytes> plains, ads;
  std::vector<Key> keys;
  for (size_t size : {size_t{0}, size_t{5}, size_t{4096}}) {
    Key key = NewEncryptionKey();
    Bytes plain = Random(size), ad = Random(16);
    // The nonce is random, so the two sides' outputs cannot be compared; each side opens what the
    // other sealed instead. The script takes the first 12 bytes as the nonce, which fixes the
    // layout SealRandomNonce must write.
    const Bytes sealed = SealRandomNonce(key, plain, ad).value();
    requests.push_back("gcmopen " + Hx(key) + " " + Hx(sealed) + " " + Hx(ad));
    requests.push_back("gcmseal " + Hx(key) + " " + Hx(Random(12)) + " " + Hx(plain) + " " + Hx(ad));
    keys.push_back(key);
    plains.push_back(plain);
    ads.push_back(ad);
  }
  const auto answers = RunPython(requests);
  ASSERT_EQ(answers.size(), requests.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(plains[i].size());
    // Hx, not HexEncode, because the plaintext of size 0 comes back as "-".
    EXPECT_EQ(answers[2 * i], Hx(plains[i]));
    auto theirs = HexDecode(answers[2 * i + 1]);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(OpenRandomNonce(keys[i], *theirs, ads[i]), plains[i]);
    Bytes wrongAd = ads[i];
    // One changed bit in the associated data must make opening fail, which shows that the data is
    // authenticated and not merely accepted.
    wrongAd[0] ^= 1;
    EXPECT_FALSE(OpenRandomNonce(keys[i], *theirs, wrongAd));
  }
}

TEST(CryptoCrossCheck, HkdfAndScryptMatch) {
  if (!testing::PythonCryptographyPresent()) GTEST_SKIP() << "python3-cryptography not installed";
  struct Hkdf {
    Bytes key, info, salt;
    size_t length;
  };
  // SHA-256 yields 32 bytes per HKDF step, so the lengths need one, two and four steps; 100 is 3 *
  // 32 + 4, which cuts the last step short.
  const std::vector<Hkdf> hkdfs = {{Random(32), Bytes{'b', 'l', 'o', 'c', 'k'}, {}, 32},
                                   {Random(32), Bytes{'n', 'a', 'm', 'e'}, {}, 64},
                                   {Random(17), Random(40), Random(16), 100}};
  struct ScryptCase {
    Bytes password, salt;
    ScryptParams params;
    size_t length;
  };
  // n has to be a power of two. The second case uses p = 3 and a length that is not a multiple of
  // 32.
  const std::vector<ScryptCase> scrypts = {{Random(32), Random(16), {1024, 8, 1}, 32},
                                           {Random(32), Random(16), {256, 4, 3}, 48}};
  std::vector<std::string> requests;
  std::vector<Bytes> ours;
  for (const Hkdf& h : hkdfs) {
    // The script unpacks info before salt, while HkdfSha256 takes the salt last, after the length.
    requests.push_back("hkdf " + Hx(h.key) + " " + Hx(h.info) + " " + Hx(h.salt) + " " + Num(h.length));
    ours.push_back(HkdfSha256(h.key, h.info, h.length, h.salt).value());
  }
  for (const ScryptCase& s : scrypts) {
    requests.push_back("scrypt " + Hx(s.password) + " " + Hx(s.salt) + " " + Num(s.params.n) + " " +
                       Num(s.params.r) + " " + Num(s.params.p) + " " + Num(s.length));
    ours.push_back(Scrypt(s.password, s.salt, s.params, s.length).value());
  }
  const auto answers = RunPython(requests);
  ASSERT_EQ(answers.size(), requests.size());
  // Both loops push a request and a result together, so one index fits answers, ours and requests
  // across the two kinds.
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(answers[i], HexEncode(ours[i])) << requests[i];
}

}  // namespace
}  // namespace tovel::crypt
