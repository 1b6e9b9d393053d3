// AES-256-GCM with the key's first 12 bytes as nonce, no additional data,
// output ciphertext || 16-byte tag. Also SHA-256 and the random source.
//
// Each thread keeps one encryption and one decryption context (see
// gcm_context.h): the result is identical to setting everything up anew on
// each call.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/gcm_context.h"
#include "tovellib/crypt/openssl_error.h"
#include "tovellib/crypt/out_buffer.h"
#include "tovellib/log.h"

namespace tovel::crypt {
namespace {

constexpr size_t kNonceSize = 12;

const EVP_MD* Sha256Md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

// The nonce is read straight from the key: its first 12 bytes.
static_assert(kNonceSize <= sizeof(Key));

// One context per thread and direction (gcm_context.h), shared by every
// buffer type; the nonce is the key's first 12 bytes.
EVP_CIPHER_CTX* StartSeal(const Key& key) { return GcmSealContext(key, key.data()); }
EVP_CIPHER_CTX* StartOpen(const Key& key) { return GcmOpenContext(key, key.data()); }

template <class Buffer>
Result<void> SealInto(ByteView plain, const Key& key, Buffer& out) {
  if (plain.size() > static_cast<size_t>(INT_MAX) - kTagSize) {
    out.clear();
    return Fail("cipher: message too large");
  }
  EVP_CIPHER_CTX* ctx = StartSeal(key);
  if (ctx == nullptr) {
    out.clear();
    return SslFail("cipher: set-up failed");
  }
  ResizeForOverwrite(out, plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!plain.empty() && EVP_EncryptUpdate(ctx, dst, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
    out.clear();
    return SslFail("cipher: encryption failed");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + plain.size()) != 1) {
    out.clear();
    return SslFail("cipher: encryption failed");
  }
  return {};
}

template <class Buffer>
Result<void> OpenInto(ByteView cipher, const Key& key, Buffer& out) {
  if (cipher.size() < kTagSize) {
    out.clear();
    return Fail(kAuthFailed);
  }
  if (cipher.size() > static_cast<size_t>(INT_MAX)) {
    out.clear();
    return Fail("cipher: message too large");
  }
  const size_t plain_size = cipher.size() - kTagSize;
  unsigned char tag[kTagSize];
  std::memcpy(tag, cipher.data() + plain_size, kTagSize);

  EVP_CIPHER_CTX* ctx = StartOpen(key);
  if (ctx == nullptr) {
    out.clear();
    return SslFail("cipher: set-up failed");
  }
  ResizeForOverwrite(out, plain_size);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  bool ok = plain_size == 0 || EVP_DecryptUpdate(ctx, dst, &len, cipher.data(), static_cast<int>(plain_size)) == 1;
  int tail = 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
       EVP_DecryptFinal_ex(ctx, dst + len, &tail) == 1;
  if (!ok) {
    // No byte of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return SslFail(kAuthFailed);
  }
  return {};
}

}  // namespace

Key NewEncryptionKey() {
  Key key;
  if (auto r = RandomBytes(key); !r) VFATAL("{}", r.error().msg);
  return key;
}

// On failure `out` is left empty. An input inside `out` itself goes through
// a separate buffer, since resizing `out` may move or overwrite it.
Result<void> EncryptTo(ByteView plain, const Key& key, std::string& out) {
  if (Overlaps(plain, out)) {
    std::string tmp;
    auto r = SealInto(plain, key, tmp);
    out.swap(tmp);
    return r;
  }
  return SealInto(plain, key, out);
}

Result<void> DecryptTo(ByteView cipher, const Key& key, std::string& out) {
  if (Overlaps(cipher, out)) {
    std::string tmp;
    auto r = OpenInto(cipher, key, tmp);
    out.swap(tmp);
    return r;
  }
  return OpenInto(cipher, key, out);
}

// A new buffer never overlaps the input.
Result<Bytes> Encrypt(ByteView plain, const Key& key) {
  Bytes out;
  if (auto r = SealInto(plain, key, out); !r) return std::unexpected(r.error());
  return out;
}

Result<Bytes> Decrypt(ByteView cipher, const Key& key) {
  Bytes out;
  if (auto r = OpenInto(cipher, key, out); !r) return std::unexpected(r.error());
  return out;
}

std::array<uint8_t, 32> Sha256(ByteView data) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  if (Sha256Md() == nullptr || EVP_Digest(data.data(), data.size(), digest.data(), &len, Sha256Md(), nullptr) != 1) {
    VFATAL("sha256: digest failed");
  }
  return digest;
}

Result<void> RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return SslFail("crypto/rand: random source failed");
    out = out.subspan(n);
  }
  return {};
}

}  // namespace tovel::crypt
