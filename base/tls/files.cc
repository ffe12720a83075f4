/*
 * Joins the file helpers to the PEM functions; read, parse and write errors all go back to the
 * caller.
 */
#include "base/tls/files.h"

namespace unicorv::base::tls {

Result<Cert> LoadCert(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string pem, ReadFile(path));
  return ParseCertPEM(pem);
}

Result<Key> LoadKey(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string pem, ReadFile(path));
  return ParseKeyPEM(pem);
}

Status WriteKeyAndCert(const std::string& key_path, EVP_PKEY* key, KeyForm form, const std::string& cert_path,
                       X509* cert) {
  // Both texts are made before either file is touched, so a key or certificate that cannot be
  // encoded leaves the files as they were.
  UNICORV_ASSIGN_OR_RETURN(std::string key_pem, KeyPEM(key, form));
  UNICORV_ASSIGN_OR_RETURN(std::string cert_pem, CertPEM(cert));
  UNICORV_RETURN_IF_ERROR(WriteFileAtomic(key_path, key_pem, kKeyFileMode).WithContext("write key"));
  return WriteFileAtomic(cert_path, cert_pem, kCertFileMode).WithContext("write certificate");
}

}  // namespace unicorv::base::tls
