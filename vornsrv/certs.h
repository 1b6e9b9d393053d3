// The private certificate authority and the server certificate of a data
// directory, made with OpenSSL's X509 interfaces (EC P-256 keys).
#pragma once

#include <string>
#include <vector>

#include "tovellib/error.h"

namespace vornsrv {

struct CertFiles {
  std::string caPem;      // the CA certificate, for clients to trust
  std::string serverPem;  // the server certificate followed by the CA certificate
  std::string serverKey;  // the server's private key, PKCS #8 PEM
};

// Makes a new CA and a server certificate valid for every name (DNS names
// and IP addresses). The CA's key is not kept.
tovel::Result<CertFiles> MakeCertificates(const std::vector<std::string>& names);

}  // namespace vornsrv
