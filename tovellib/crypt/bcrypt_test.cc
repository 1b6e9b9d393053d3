/*
 * Checks bcrypt hashing and comparison against fixed vectors, against hashes generated on the spot
 * and against a separate Perl implementation. Passwords are byte strings, so several tests put
 * zero bytes inside them or cross the 72-byte limit. Damaged hash texts pin the message of each
 * refusal. The Perl checks run in both directions: hashes made here are recomputed there, and
 * hashes made there are compared here. They are skipped when the module cannot be loaded.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "tovellib/crypt/crypt.h"

namespace tovel::crypt {
namespace {

// The cost is an exponent, so 5 means 32 rounds. OurHashesMatchEksblowfish repeats the 5 inside
// its Perl script; the two must change together or the digests differ.
constexpr int kCost = 5;  // fast enough for tests; the product uses 14

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Published vectors (jBCrypt's test set, as also used by OpenBSD and
// crypt_blowfish), plus Openwall's check that bytes after the 72nd are ignored.
TEST(Bcrypt, PublishedVectors) {
  struct Case {
    std::string_view password, hash;
  };
  const Case cases[] = {
      {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
      {"", "$2a$08$HqWuK6/Ng6sg9gQzbLrgb.Tl.ZHfXLhvt/SgVyWhQqgqcZ7ZuUtye"},
      {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe"},
      {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i"},
      {"abcdefghijklmnopqrstuvwxyz", "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC"},
      {"~!@#$%^&*()      ~!@#$%^&*()PNBFRD", "$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO"},
      {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored",
       "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(BcryptCompare(c.hash, AsBytes(c.password))) << c.hash;
    // The same digest under the other accepted version letters.
    for (char v : {'b', 'y'}) {
      std::string other(c.hash);
      // Index 2 holds the version letter. It is checked when the text is parsed but does not enter
      // the digest, so the same password must still match.
      other[2] = v;
      EXPECT_TRUE(BcryptCompare(other, AsBytes(c.password))) << other;
    }
    // The extra byte goes in front because one appended to the longest password would fall after
    // byte 72 and be ignored, and the wrong password would match.
    std::string wrong = "x";
    wrong += c.password;
    auto r = BcryptCompare(c.hash, AsBytes(wrong));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "crypto/bcrypt: hashedPassword is not the hash of the given password");
  }
}

TEST(Bcrypt, GenerateWritesVersionCostAndSixtyCharacters) {
  for (int cost : {4, 7}) {
    auto hash = BcryptGenerate(AsBytes("password"), cost);
    ASSERT_TRUE(hash);
    // 7 characters of prefix, 22 of salt and 31 of hash.
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_EQ(hash->substr(0, 7), fmt::format("$2a${:02}$", cost));
    EXPECT_TRUE(BcryptCompare(*hash, AsBytes("password")));
  }
  auto a = BcryptGenerate(AsBytes("password"), 4);
  auto b = BcryptGenerate(AsBytes("password"), 4);
  EXPECT_NE(*a, *b);  // fresh salt each time
}

TEST(Bcrypt, GenerateRefusesCostOutOfRange) {
  // 3 and 32 lie just outside the range 4..31. The cost is checked before it is used as a shift
  // count, where -1 would be undefined.
  EXPECT_FALSE(BcryptGenerate(AsBytes("x"), 3));
  EXPECT_FALSE(BcryptGenerate(AsBytes("x"), 32));
  EXPECT_FALSE(BcryptGenerate(AsBytes("x"), -1));
}

// Zero bytes are part of the input, not its end.
TEST(Bcrypt, ZeroBytesCount) {
  Bytes digest(32);
  // 29 is odd, so the 32 bytes all differ and only index 0 is zero. Index 9 would hold 261 mod 256
  // = 5, so its zero is set by hand.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 29);
  digest[0] = 0;
  digest[9] = 0;  // digest[0] is already 0: the input starts with a zero byte
  auto hash = BcryptGenerate(digest, kCost);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(BcryptCompare(*hash, digest));

  Bytes changed_after_zero = digest;
  // Byte 20 lies behind both zero bytes. Code that stopped at a zero would see an empty password
  // here and in the next two comparisons, and would accept all three.
  changed_after_zero[20] ^= 1;
  EXPECT_FALSE(BcryptCompare(*hash, changed_after_zero));
  EXPECT_FALSE(BcryptCompare(*hash, Bytes(digest.begin(), digest.begin() + 9)));
  EXPECT_FALSE(BcryptCompare(*hash, {}));

  auto short_hash = BcryptGenerate(B("a"), kCost);
  // The key for "a" is 61 00 and the key for "a\0" is 61 00 00. Read cyclically, they part at the
  // third byte: 61 against 00.
  EXPECT_FALSE(BcryptCompare(*short_hash, B(std::string_view("a\0", 2))));
  EXPECT_FALSE(BcryptCompare(*short_hash, B(std::string_view("a\0b", 3))));
}

TEST(Bcrypt, OnlyFirst72BytesCount) {
  // At 72 bytes there is no room left for the terminating zero, so the key is exactly the
  // password.
  const Bytes long_pw(72, 'k');
  auto hash = BcryptGenerate(long_pw, kCost);
  ASSERT_TRUE(hash);
  Bytes longer = long_pw;
  longer.push_back('z');
  EXPECT_TRUE(BcryptCompare(*hash, longer));
  Bytes last_changed = long_pw;
  // Index 71 is the last byte that counts.
  last_changed[71] = 'j';
  EXPECT_FALSE(BcryptCompare(*hash, last_changed));
}

TEST(Bcrypt, RefusesMalformedHashText) {
  const std::string good = "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i";
  // Replaces characters in place, so the text stays 60 long, passes the length checks and reaches
  // the check the row is about.
  auto with = [&](size_t pos, std::string_view repl) {
    std::string s = good;
    s.replace(pos, repl.size(), repl);
    return s;
  };
  struct Case {
    std::string text;
    std::string_view error;  // empty: any error
  };
  // Positions follow the layout: 0 to 6 are the prefix with the cost at 4 and 5, 7 to 28 the salt,
  // 29 to 59 the hash. Rows 28 and 59 thus hit the last character of each part. "03" is well
  // formed and fails only on range, while "0a" fails as malformed.
  const Case cases[] = {
      {"", "crypto/bcrypt: hashedSecret too short to be a bcrypted password"},
      {good.substr(0, 59), "crypto/bcrypt: hashedSecret too short to be a bcrypted password"},
      {good + "x", "crypto/bcrypt: hashedSecret too long to be a bcrypted password"},
      {with(0, "x"), "crypto/bcrypt: bcrypt hashes must start with '$', but hashedSecret started with 'x'"},
      {with(1, "3"), "crypto/bcrypt: unsupported bcrypt version"},
      {with(2, "x"), "crypto/bcrypt: unsupported bcrypt version"},
      {with(3, "a"), "crypto/bcrypt: unsupported bcrypt version"},
      {with(4, "0a"), "crypto/bcrypt: malformed cost"},
      {with(4, "-1"), "crypto/bcrypt: malformed cost"},
      {with(6, "x"), "crypto/bcrypt: malformed cost"},
      {with(4, "03"), "crypto/bcrypt: cost 3 is outside allowed inclusive range 4..31"},
      {with(4, "32"), "crypto/bcrypt: cost 32 is outside allowed inclusive range 4..31"},
      {with(4, "99"), "crypto/bcrypt: cost 99 is outside allowed inclusive range 4..31"},
      {with(10, "+"), "crypto/bcrypt: malformed salt"},
      {with(28, "="), "crypto/bcrypt: malformed salt"},
      {with(40, "-"), "crypto/bcrypt: malformed hash"},
      {with(59, std::string_view("\0", 1)), "crypto/bcrypt: malformed hash"},
  };
  for (const auto& c : cases) {
    auto r = BcryptCompare(c.text, AsBytes("abc"));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().msg, c.error) << c.text;
  }
}

// ---- Cross-check with Crypt::Eksblowfish::Bcrypt (Debian's
// libcrypt-eksblowfish-perl), an independent implementation. ----

bool PerlModulePresent() {
  // The one-line program does nothing, so exit status 0 means that perl ran and the module loaded.
  // A missing perl gives a non-zero status too and leads to a skip.
  return std::system("perl -MCrypt::Eksblowfish::Bcrypt -e 1 >/dev/null 2>&1") == 0;
}

// Runs `perl -e script args...` and returns its standard output.
std::string RunPerl(std::string_view script, const std::vector<std::string>& args) {
  std::string cmd = "perl -MCrypt::Eksblowfish::Bcrypt=bcrypt,bcrypt_hash,en_base64,de_base64 -e '";
  // The script sits in single quotes, which keep the shell away from its $ signs. It must
  // therefore contain no single quote itself; the scripts use q{} and qq{} instead.
  cmd += script;
  cmd += "'";
  for (const auto& a : args) cmd += " " + a;  // hex digits and bcrypt base64 only
  // pclose runs on every way out. Its status is not looked at, so a failing script shows up as
  // missing lines in the caller.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

std::vector<Bytes> ZeroBearingInputs() {
  std::vector<Bytes> inputs;
  inputs.push_back(Bytes(32, 0));  // all zero
  for (int k = 0; k < 6; ++k) {
    Bytes d(32);
    (void)RandomBytes(d);
    // The zero moves through indices 3, 7, 11 and so on up to 23, the last byte of successive
    // four-byte groups. Even k also starts with a zero, and k = 5 also ends with one.
    d[3 + 4 * k] = 0;  // a zero byte somewhere inside
    if (k % 2 == 0) d[0] = 0;
    if (k == 5) d[31] = 0;
    inputs.push_back(d);
  }
  return inputs;
}

TEST(BcryptCrossCheck, OurHashesMatchEksblowfish) {
  if (!PerlModulePresent()) GTEST_SKIP() << "Crypt::Eksblowfish::Bcrypt not installed";
  std::vector<std::string> args;
  std::vector<std::string> hashes;
  for (const Bytes& input : ZeroBearingInputs()) {
    auto hash = BcryptGenerate(input, kCost);
    ASSERT_TRUE(hash);
    hashes.push_back(*hash);
    args.push_back(HexEncode(input));
    // Arguments go in pairs, password then salt, because the script shifts two per round.
    args.push_back(hash->substr(7, 22));  // salt
  }
  // key_nul appends the zero byte that Digest also counts as part of the key. Only the hash part
  // is printed, hence the comparison from index 29.
  const std::string out = RunPerl(
      "while (@ARGV) { my $pw = pack(q{H*}, shift); my $salt = de_base64(shift);"
      " print en_base64(bcrypt_hash({key_nul => 1, cost => 5, salt => $salt}, $pw)), qq{\\n}; }",
      args);
  std::istringstream lines(out);
  for (const auto& hash : hashes) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << out;
    EXPECT_EQ(line, hash.substr(29)) << hash;
  }
}

TEST(BcryptCrossCheck, EksblowfishHashesCompare) {
  if (!PerlModulePresent()) GTEST_SKIP() << "Crypt::Eksblowfish::Bcrypt not installed";
  const auto inputs = ZeroBearingInputs();
  std::vector<std::string> args;
  for (const Bytes& input : inputs) args.push_back(HexEncode(input));
  const std::string out = RunPerl(
      "for my $hex (@ARGV) { my $salt = join(q{}, map { chr(int(rand(256))) } 1..16);"
      " print bcrypt(pack(q{H*}, $hex), q{$2a$05$} . en_base64($salt)), qq{\\n}; }",
      args);
  std::istringstream lines(out);
  for (const Bytes& input : inputs) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << out;
    ASSERT_EQ(line.size(), 60u) << line;
    EXPECT_TRUE(BcryptCompare(line, input)) << line;
    Bytes other = input;
    // Byte 31 is within the first 72, so flipping one bit of it must break the match.
    other[31] ^= 0x80;
    EXPECT_FALSE(BcryptCompare(line, other)) << line;
  }
}

}  // namespace
}  // namespace tovel::crypt
