// Block encryption (one 4096-byte block, the hot path) through tovellib/crypt
// next to plain EVP AES-256-GCM with a reused context on the same data, plus
// bcrypt at its lowest cost. Run a release build; compare bytes_per_second.
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <string>

#include "tovellib/crypt/crypt.h"

namespace {

using tovel::crypt::AsBytes;
using tovel::crypt::Bytes;
using tovel::crypt::Key;

// Times sealing and opening of one 4096-byte block along two routes: the library's calls, and bare
// OpenSSL calls through RawGcm, RawSeal and RawOpen as the yardstick. Inputs come from BenchKey
// and Block, so both routes work on identical keys and data. Each loop passes its outcome to Check
// and keeps the output alive with DoNotOptimize. The cipher benchmarks count plaintext bytes only,
// not the 16-byte tag, which keeps their bytes_per_second comparable. The bcrypt benchmark reports
// time per call instead.
constexpr size_t kBlock = 4096;

// Consecutive bytes starting at seed * 13, so different seeds give different keys: seed 1 starts
// at 13, 14, 15 and seed 2 at 26, 27, 28.
Key BenchKey(uint8_t seed) {
  Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 13 + i);
  return key;
}

Bytes Block() {
  Bytes b(kBlock);
  // The cast keeps the product modulo 256. As 7 is odd, the pattern repeats only after 256 bytes,
  // and each byte value occurs 16 times in the block.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

// A failed call turns the whole run into an error instead of a throughput figure. It does not
// leave the caller's loop.
void Check(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("operation failed");
}

// ---- tovellib/crypt ----

void BM_EncryptTo(benchmark::State& state) {
  const Key key = BenchKey(1);
  const Bytes plain = Block();
  // One string serves every call, whereas BM_Encrypt receives a new result object each time; the
  // gap between the two shows what that costs.
  std::string out;
  for (auto _ : state) {
    Check(tovel::crypt::EncryptTo(plain, key, out).has_value(), state);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_DecryptTo(benchmark::State& state) {
  const Key key = BenchKey(1);
  // Sealed once ahead of the loop, so that only opening is timed.
  const Bytes sealed = *tovel::crypt::Encrypt(Block(), key);
  std::string out;
  for (auto _ : state) {
    Check(tovel::crypt::DecryptTo(sealed, key, out).has_value(), state);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_Encrypt(benchmark::State& state) {
  const Key key = BenchKey(1);
  const Bytes plain = Block();
  for (auto _ : state) {
    auto sealed = tovel::crypt::Encrypt(plain, key);
    Check(sealed.has_value(), state);
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_Decrypt(benchmark::State& state) {
  const Key key = BenchKey(1);
  const Bytes sealed = *tovel::crypt::Encrypt(Block(), key);
  for (auto _ : state) {
    auto plain = tovel::crypt::Decrypt(sealed, key);
    Check(plain.has_value(), state);
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

// Two keys in turn: every call sets a new key up (no key reuse possible).
void BM_EncryptTo_KeyChangeEachCall(benchmark::State& state) {
  const Key keys[2] = {BenchKey(1), BenchKey(2)};
  const Bytes plain = Block();
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    // The index alternates 0, 1, 0, 1, so no call sees the key of the call before it.
    Check(tovel::crypt::EncryptTo(plain, keys[i++ & 1], out).has_value(), state);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

// ---- plain EVP, one reused context, output into a preallocated buffer ----

struct RawGcm {
  // Fetching the cipher and fixing the direction here, without key or nonce, lets later init calls
  // pass a null cipher and keep both. An object made for sealing therefore goes with RawSeal, one
  // made for opening with RawOpen.
  explicit RawGcm(bool encrypt) : ctx(EVP_CIPHER_CTX_new()), cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)) {
    EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr);
  }
  ~RawGcm() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  EVP_CIPHER_CTX* ctx;
  EVP_CIPHER* cipher;
};

// Writes ciphertext and then the tag, so out needs plain.size() + 16 bytes: for 4096 bytes in, the
// tag fills 4096 to 4111. The nonce is the first 12 bytes of nonce_src, GCM's default length. A
// null key keeps the one already set in the context. The tag can be fetched only after the final
// step, and the first failing step ends the chain.
bool RawSeal(RawGcm& g, const uint8_t* key, const Key& nonce_src, const Bytes& plain, uint8_t* out) {
  int len = 0, tail = 0;
  return EVP_EncryptInit_ex2(g.ctx, nullptr, key, nonce_src.data(), nullptr) == 1 &&
         EVP_EncryptUpdate(g.ctx, out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
         EVP_EncryptFinal_ex(g.ctx, out + len, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(g.ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + plain.size()) == 1;
}

// Expects at least 16 bytes, the last 16 being the tag. Blocks sealed by the library open here
// only if it uses this layout and the same nonce; otherwise the final step returns failure. What
// is in out counts only when the result is true.
bool RawOpen(RawGcm& g, const uint8_t* key, const Key& nonce_src, const Bytes& sealed, uint8_t* out) {
  int len = 0, tail = 0;
  uint8_t tag[16];
  // The control call takes a non-const pointer, hence a local copy of the tag. It must be set
  // before the final step, which verifies it.
  std::copy(sealed.end() - 16, sealed.end(), tag);
  return EVP_DecryptInit_ex2(g.ctx, nullptr, key, nonce_src.data(), nullptr) == 1 &&
         EVP_DecryptUpdate(g.ctx, out, &len, sealed.data(), static_cast<int>(sealed.size() - 16)) == 1 &&
         EVP_CIPHER_CTX_ctrl(g.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(g.ctx, out + len, &tail) == 1;
}

// Key and nonce set on every call, as a fresh set-up would.
void BM_RawEvpEncrypt(benchmark::State& state) {
  RawGcm g(true);
  const Key key = BenchKey(1);
  const Bytes plain = Block();
  Bytes out(kBlock + 16);
  for (auto _ : state) {
    Check(RawSeal(g, key.data(), key, plain, out.data()), state);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_RawEvpDecrypt(benchmark::State& state) {
  RawGcm g(false);
  const Key key = BenchKey(1);
  const Bytes sealed = *tovel::crypt::Encrypt(Block(), key);
  Bytes out(kBlock);
  for (auto _ : state) {
    Check(RawOpen(g, key.data(), key, sealed, out.data()), state);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

// The floor: key set once, only the nonce set per call.
void BM_RawEvpEncrypt_KeySetOnce(benchmark::State& state) {
  RawGcm g(true);
  const Key key = BenchKey(1);
  // Key without nonce: the key set-up happens here, outside the timing, and RawSeal's null key
  // then relies on it.
  EVP_EncryptInit_ex2(g.ctx, nullptr, key.data(), nullptr, nullptr);
  const Bytes plain = Block();
  Bytes out(kBlock + 16);
  for (auto _ : state) {
    Check(RawSeal(g, nullptr, key, plain, out.data()), state);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_RawEvpDecrypt_KeySetOnce(benchmark::State& state) {
  RawGcm g(false);
  const Key key = BenchKey(1);
  EVP_DecryptInit_ex2(g.ctx, nullptr, key.data(), nullptr, nullptr);
  const Bytes sealed = *tovel::crypt::Encrypt(Block(), key);
  Bytes out(kBlock);
  for (auto _ : state) {
    Check(RawOpen(g, nullptr, key, sealed, out.data()), state);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_RawEvpEncrypt_KeyChangeEachCall(benchmark::State& state) {
  RawGcm g(true);
  const Key keys[2] = {BenchKey(1), BenchKey(2)};
  const Bytes plain = Block();
  Bytes out(kBlock + 16);
  size_t i = 0;
  for (auto _ : state) {
    // The nonce changes along with the key, as it is read from the same bytes.
    const Key& key = keys[i++ & 1];
    Check(RawSeal(g, key.data(), key, plain, out.data()), state);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

// ---- bcrypt ----

void BM_BcryptCompareCost4(benchmark::State& state) {
  const Bytes secret(32, 0x5a);
  // Hashing is as slow as comparing, so it stays outside the loop. The secret matches, so success
  // is the expected result.
  const std::string hash = *tovel::crypt::BcryptGenerate(secret, 4);
  for (auto _ : state) Check(tovel::crypt::BcryptCompare(hash, secret).has_value(), state);
}

}  // namespace

// Registration order is the order of the report: raw figures come just before the library's for
// sealing, then opening, then changing keys.
BENCHMARK(BM_RawEvpEncrypt);
BENCHMARK(BM_RawEvpEncrypt_KeySetOnce);
BENCHMARK(BM_EncryptTo);
BENCHMARK(BM_Encrypt);
BENCHMARK(BM_RawEvpDecrypt);
BENCHMARK(BM_RawEvpDecrypt_KeySetOnce);
BENCHMARK(BM_DecryptTo);
BENCHMARK(BM_Decrypt);
BENCHMARK(BM_RawEvpEncrypt_KeyChangeEachCall);
BENCHMARK(BM_EncryptTo_KeyChangeEachCall);
BENCHMARK(BM_BcryptCompareCost4)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
