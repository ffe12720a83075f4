#include "client/util/cert/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/file.h"

namespace unicorv::client::util::cert {

base::Result<std::vector<base::tls::Cert>> ParseCertsPEM(std::string_view pem) {
  UNICORV_ASSIGN_OR_RETURN(auto certs, base::tls::ParseCertsPEM(pem));
  if (certs.empty()) return base::InvalidArgument("could not read any certificates");
  return certs;
}

base::Result<base::tls::Key> ParsePrivateKeyPEM(std::string_view pem) {
  base::tls::Key key;
  base::tls::EachPEMBlock(pem, [&](const base::tls::PEMBlock& b) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
    const long len = static_cast<long>(b.der.size());
    if (b.name == "PRIVATE KEY") {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
      if (info) {
        key.reset(EVP_PKCS82PKEY(info));
        PKCS8_PRIV_KEY_INFO_free(info);
      }
    } else if (b.name == "EC PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    } else if (b.name == "RSA PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    }
    return key != nullptr;
  });
  if (!key) return base::InvalidArgument("data does not contain a valid RSA or ECDSA private key");
  return key;
}

base::Result<std::vector<base::tls::Cert>> CertsFromFile(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string pem, base::ReadFile(path));
  auto certs = ParseCertsPEM(pem);
  if (!certs.ok()) return base::InvalidArgument("error reading " + path + ": " + certs.status().message());
  return certs;
}

base::Result<CertPool> NewPool(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(auto certs, CertsFromFile(path));
  return base::tls::NewCertPool(certs);
}

}  // namespace unicorv::client::util::cert
