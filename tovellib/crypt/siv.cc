// AES-SIV (RFC 5297) through OpenSSL's EVP "AES-128-SIV" / "AES-256-SIV":
// synthetic IV (16 bytes) || ciphertext. Deterministic: one plaintext under one
// key and one associated data always seals to the same bytes.
#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <memory>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/openssl_error.h"

namespace tovel::crypt {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Fetched once for the process and never freed.
const EVP_CIPHER* SivCipher(size_t keySize) {
  static const EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-SIV", nullptr);
  static const EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-SIV", nullptr);
  if (keySize == 32) return aes128;
  if (keySize == 64) return aes256;
  return nullptr;
}

// A SIV context cannot be reused after its final step, so each call sets one
// up; names are short and the key schedule is cheap beside a round trip.
Result<CipherCtx> Start(ByteView key, bool encrypt) {
  if (key.size() != 32 && key.size() != 64) return Fail("cipher: aes-siv key must have 32 or 64 bytes");
  const EVP_CIPHER* cipher = SivCipher(key.size());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (cipher == nullptr || ctx == nullptr ||
      EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    return SslFail("cipher: set-up failed");
  }
  return ctx;
}

bool AddAd(EVP_CIPHER_CTX* ctx, std::span<const ByteView> ad) {
  for (ByteView part : ad) {
    int len = 0;
    if (part.empty() || part.size() > static_cast<size_t>(INT_MAX)) return false;
    if (EVP_CipherUpdate(ctx, nullptr, &len, part.data(), static_cast<int>(part.size())) != 1) return false;
  }
  return true;
}

std::span<const ByteView> OneOrNone(const ByteView& ad) {
  return ad.empty() ? std::span<const ByteView>() : std::span<const ByteView>(&ad, 1);
}

}  // namespace

Result<Bytes> SivSealParts(ByteView key, ByteView plain, std::span<const ByteView> ad) {
  if (plain.size() > static_cast<size_t>(INT_MAX) - kSivTagSize) return Fail("cipher: message too large");
  if (plain.empty()) return Fail("cipher: aes-siv cannot seal an empty message");
  auto ctx = Start(key, true);
  if (!ctx) return std::unexpected(ctx.error());
  Bytes out(kSivTagSize + plain.size());
  int len = 0;
  int tail = 0;
  if (!AddAd(ctx->get(), ad) ||
      EVP_EncryptUpdate(ctx->get(), out.data() + kSivTagSize, &len, plain.data(), static_cast<int>(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx->get(), out.data() + kSivTagSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_GET_TAG, kSivTagSize, out.data()) != 1) {
    return SslFail("cipher: encryption failed");
  }
  return out;
}

Result<Bytes> SivOpenParts(ByteView key, ByteView sealed, std::span<const ByteView> ad) {
  if (sealed.size() <= kSivTagSize) return Fail(kAuthFailed);
  if (sealed.size() > static_cast<size_t>(INT_MAX)) return Fail("cipher: message too large");
  auto ctx = Start(key, false);
  if (!ctx) return std::unexpected(ctx.error());
  unsigned char tag[kSivTagSize];
  std::memcpy(tag, sealed.data(), kSivTagSize);
  const size_t plain_size = sealed.size() - kSivTagSize;
  Bytes out(plain_size);
  int len = 0;
  int tail = 0;
  const bool ok = EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG, kSivTagSize, tag) == 1 &&
                  AddAd(ctx->get(), ad) &&
                  EVP_DecryptUpdate(ctx->get(), out.data(), &len, sealed.data() + kSivTagSize,
                                    static_cast<int>(plain_size)) == 1 &&
                  EVP_DecryptFinal_ex(ctx->get(), out.data() + len, &tail) == 1;
  if (!ok) {
    // No byte of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return SslFail(kAuthFailed);
  }
  return out;
}

Result<Bytes> SivSeal(ByteView key, ByteView plain, ByteView ad) { return SivSealParts(key, plain, OneOrNone(ad)); }

Result<Bytes> SivOpen(ByteView key, ByteView sealed, ByteView ad) { return SivOpenParts(key, sealed, OneOrNone(ad)); }

}  // namespace tovel::crypt
