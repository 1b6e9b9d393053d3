#include "vornsrv/certs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "tovellib/tls.h"

namespace vornsrv {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr long kDay = 24 * 3600;

tovel::Result<PKeyPtr> NewKey() {
  PKeyPtr k(EVP_EC_gen("P-256"));
  if (!k) return tovel::Fail(tovel::OpenSslError("certificate: key"));
  return k;
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

tovel::Result<X509Ptr> NewCert(EVP_PKEY* key, const std::string& commonName, long days) {
  X509Ptr cert(X509_new());
  if (!cert) return tovel::Fail(tovel::OpenSslError("certificate"));
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return tovel::Fail(tovel::OpenSslError("certificate: serial"));
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("vornsrv"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  return cert;
}

tovel::Result<std::string> ToPem(auto write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return tovel::Fail(tovel::OpenSslError("certificate: pem"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

bool IsIp(const std::string& n) {
  unsigned char buf[16];
  return inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
}

}  // namespace

tovel::Result<CertFiles> MakeCertificates(const std::vector<std::string>& names) {
  if (names.empty()) return tovel::Fail("certificate: no server name");
  std::string san;
  for (const auto& n : names) {
    if (n.empty() || n.find_first_of(",\n\r") != std::string::npos) return tovel::Fail("certificate: bad name");
    if (!san.empty()) san += ",";
    san += (IsIp(n) ? "IP:" : "DNS:") + n;
  }

  auto caKey = NewKey();
  if (!caKey) return std::unexpected(caKey.error());
  auto ca = NewCert(caKey->get(), "vornsrv private CA", 3650);
  if (!ca) return std::unexpected(ca.error());
  X509_set_issuer_name(ca->get(), X509_get_subject_name(ca->get()));
  if (!AddExt(ca->get(), ca->get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExt(ca->get(), ca->get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca->get(), ca->get(), NID_subject_key_identifier, "hash"))
    return tovel::Fail(tovel::OpenSslError("certificate: ca extensions"));
  if (X509_sign(ca->get(), caKey->get(), EVP_sha256()) == 0) return tovel::Fail(tovel::OpenSslError("certificate: sign"));

  auto key = NewKey();
  if (!key) return std::unexpected(key.error());
  auto cert = NewCert(key->get(), names.front(), 825);
  if (!cert) return std::unexpected(cert.error());
  X509_set_issuer_name(cert->get(), X509_get_subject_name(ca->get()));
  if (!AddExt(cert->get(), ca->get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert->get(), ca->get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(cert->get(), ca->get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(cert->get(), ca->get(), NID_subject_key_identifier, "hash") ||
      !AddExt(cert->get(), ca->get(), NID_authority_key_identifier, "keyid:always") ||
      !AddExt(cert->get(), ca->get(), NID_subject_alt_name, san))
    return tovel::Fail(tovel::OpenSslError("certificate: server extensions"));
  if (X509_sign(cert->get(), caKey->get(), EVP_sha256()) == 0)
    return tovel::Fail(tovel::OpenSslError("certificate: sign"));

  CertFiles f;
  auto caPem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); });
  auto certPem = ToPem([&](BIO* b) { return PEM_write_bio_X509(b, cert->get()); });
  auto keyPem = ToPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key->get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!caPem || !certPem || !keyPem) return tovel::Fail("certificate: pem");
  f.caPem = *caPem;
  f.serverPem = *certPem + *caPem;
  f.serverKey = *keyPem;
  return f;
}

}  // namespace vornsrv
