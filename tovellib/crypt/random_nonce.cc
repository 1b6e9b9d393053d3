// AES-256-GCM with a fresh random 96-bit nonce per sealing and caller-given
// associated data: nonce || ciphertext || tag.
#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "tovellib/crypt/crypt.h"
#include "tovellib/crypt/gcm_context.h"
#include "tovellib/crypt/openssl_error.h"
#include "tovellib/crypt/out_buffer.h"

namespace tovel::crypt {
namespace {

// Inputs larger than this do not fit OpenSSL's int lengths.
constexpr size_t kMaxMessage = static_cast<size_t>(INT_MAX) - kRandomNonceOverhead;

// A null output tells OpenSSL that the bytes are associated data, not message. EVP_CipherUpdate
// follows the direction the context was set up with, so sealing and opening share this helper. It
// must run before the message is fed in.
bool AddAd(EVP_CIPHER_CTX* ctx, ByteView ad) {
  int len = 0;
  return ad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
}

// Writes nonce, ciphertext and tag into `out`. Neither `plain` nor `ad` may lie in `out`, which is
// cleared and overwritten; IntoString sees to that for strings, and the Bytes form passes a new
// buffer. On failure `out` is left empty.
template <class Buffer>
Result<void> SealInto(const Key& key, ByteView plain, ByteView ad, Buffer& out) {
  out.clear();
  if (plain.size() > kMaxMessage || ad.size() > kMaxMessage) return Fail("cipher: message too large");
  uint8_t nonce[kGcmNonceSize];
  if (auto r = RandomBytes(nonce); !r) return std::unexpected(r.error());
  EVP_CIPHER_CTX* ctx = GcmSealContext(key, nonce);
  if (ctx == nullptr) return SslFail("cipher: set-up failed");
  // Five bytes of plain text give 12 + 5 + 16 = 33 bytes.
  ResizeForOverwrite(out, kGcmNonceSize + plain.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(dst, nonce, kGcmNonceSize);
  unsigned char* body = dst + kGcmNonceSize;
  int len = 0;
  int tail = 0;
  // The order is fixed: associated data, message, final, tag. The tag exists only after the final
  // call, which adds no bytes in GCM, so it goes right behind the ciphertext at body +
  // plain.size().
  const bool ok =
      AddAd(ctx, ad) &&
      (plain.empty() || EVP_EncryptUpdate(ctx, body, &len, plain.data(), static_cast<int>(plain.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx, body + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, body + plain.size()) == 1;
  if (!ok) {
    out.clear();
    return SslFail("cipher: encryption failed");
  }
  return {};
}

template <class Buffer>
Result<void> OpenInto(const Key& key, ByteView sealed, ByteView ad, Buffer& out) {
  out.clear();
  // Fewer than 28 bytes cannot hold a nonce and a tag. The check also keeps the subtraction below
  // from wrapping around; exactly 28 bytes is a sealed empty message.
  if (sealed.size() < kRandomNonceOverhead) return Fail(kAuthFailed);
  // Sealing stops at INT_MAX - 28 bytes of plain text, so the largest sealed message is exactly
  // INT_MAX and passes here.
  if (sealed.size() > static_cast<size_t>(INT_MAX) || ad.size() > kMaxMessage) {
    return Fail("cipher: message too large");
  }
  const size_t plain_size = sealed.size() - kRandomNonceOverhead;
  const uint8_t* body = sealed.data() + kGcmNonceSize;
  unsigned char tag[kTagSize];
  // The control call takes a non-const pointer while `sealed` is read-only, hence the local copy.
  std::memcpy(tag, body + plain_size, kTagSize);

  EVP_CIPHER_CTX* ctx = GcmOpenContext(key, sealed.data());
  if (ctx == nullptr) return SslFail("cipher: set-up failed");
  ResizeForOverwrite(out, plain_size);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int tail = 0;
  // DecryptUpdate already writes plain text before anything is verified. Only the final call
  // compares the tag, which must have been set by then.
  const bool ok =
      AddAd(ctx, ad) &&
      (plain_size == 0 || EVP_DecryptUpdate(ctx, dst, &len, body, static_cast<int>(plain_size)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, dst + len, &tail) == 1;
  if (!ok) {
    // No byte of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return SslFail(kAuthFailed);
  }
  return {};
}

// An input (message or associated data) inside `out` itself goes through a
// separate buffer, since resizing `out` may move or overwrite it.
template <class Fn>
Result<void> IntoString(ByteView in, ByteView ad, std::string& out, Fn fn) {
  if (!Overlaps(in, out) && !Overlaps(ad, out)) return fn(out);
  std::string tmp;
  auto r = fn(tmp);
  // Swaps after a failure too: `fn` then leaves `tmp` empty, so `out` ends up empty just as on the
  // direct path. The old contents, which the input views point into, live until this function
  // returns.
  out.swap(tmp);
  return r;
}

}  // namespace

Result<Bytes> SealRandomNonce(const Key& key, ByteView plain, ByteView ad) {
  Bytes out;
  if (auto r = SealInto(key, plain, ad, out); !r) return std::unexpected(r.error());
  return out;
}

Result<Bytes> OpenRandomNonce(const Key& key, ByteView sealed, ByteView ad) {
  Bytes out;
  if (auto r = OpenInto(key, sealed, ad, out); !r) return std::unexpected(r.error());
  return out;
}

Result<void> SealRandomNonceTo(const Key& key, ByteView plain, ByteView ad, std::string& out) {
  return IntoString(plain, ad, out, [&](std::string& o) { return SealInto(key, plain, ad, o); });
}

Result<void> OpenRandomNonceTo(const Key& key, ByteView sealed, ByteView ad, std::string& out) {
  return IntoString(sealed, ad, out, [&](std::string& o) { return OpenInto(key, sealed, ad, o); });
}

}  // namespace tovel::crypt
