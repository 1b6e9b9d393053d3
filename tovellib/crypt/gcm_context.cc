/*
 * Keeps one AES-256-GCM context per thread and direction, so that repeated use of a key skips its
 * set-up. The returned pointer stays owned by the thread-local object: callers must not free it,
 * and the next request in that direction restarts it. Null means set-up failed; the context is
 * then dropped and rebuilt on the next call.
 */
#include "tovellib/crypt/gcm_context.h"

#include <openssl/crypto.h>

namespace tovel::crypt {
namespace {

// Fetched once for the process and never freed: thread-local contexts may
// still hold it while the process exits.
const EVP_CIPHER* AesGcm() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

class GcmContext {
 public:
  explicit GcmContext(bool encrypt) : encrypt_(encrypt) {}
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;
  ~GcmContext() {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  EVP_CIPHER_CTX* Start(const Key& key, const uint8_t* nonce) {
    if (ctx_ == nullptr) {
      ctx_ = EVP_CIPHER_CTX_new();
      if (ctx_ == nullptr || AesGcm() == nullptr) return Reset();
      if (EVP_CipherInit_ex2(ctx_, AesGcm(), nullptr, nullptr, encrypt_ ? 1 : 0, nullptr) != 1) return Reset();
    }
    // For an unchanged key only the new nonce is passed and the context keeps its expanded key, so
    // key_ must match what ctx_ holds whenever has_key_ is true.
    const bool same_key = has_key_ && CRYPTO_memcmp(key_.data(), key.data(), key.size()) == 0;
    has_key_ = false;
    // The nonce length is GCM's default of 12 bytes; -1 keeps the direction.
    if (EVP_CipherInit_ex2(ctx_, nullptr, same_key ? nullptr : key.data(), nonce, -1, nullptr) != 1) {
      return Reset();
    }
    key_ = key;
    has_key_ = true;
    return ctx_;
  }

 private:
  EVP_CIPHER_CTX* Reset() {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    has_key_ = false;
    return nullptr;
  }

  bool encrypt_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Key key_{};
  bool has_key_ = false;
};

}  // namespace

EVP_CIPHER_CTX* GcmSealContext(const Key& key, const uint8_t* nonce) {
  thread_local GcmContext context(true);
  return context.Start(key, nonce);
}

EVP_CIPHER_CTX* GcmOpenContext(const Key& key, const uint8_t* nonce) {
  thread_local GcmContext context(false);
  return context.Start(key, nonce);
}

}  // namespace tovel::crypt
