// Certificates and keys on disk: loaded from PEM files, and written so that
// a crash leaves either the old or the new file and a key is never readable
// by others.
#pragma once

#include <string>
#include <string_view>

#include "base/file.h"
#include "base/status.h"
#include "base/tls/pem.h"

namespace unicorv::base::tls {

inline constexpr int kKeyFileMode = 0600;
inline constexpr int kCertFileMode = 0644;

// The first certificate, or private key, of a PEM file.
Result<Cert> LoadCert(const std::string& path);
Result<Key> LoadKey(const std::string& path);

// Writes the key (mode 0600) and then the certificate (0644): a crash
// between the two leaves an old certificate that does not match the new
// key, which CheckKeyMatches finds, never a certificate without its key.
Status WriteKeyAndCert(const std::string& key_path, EVP_PKEY* key, KeyForm form, const std::string& cert_path,
                       X509* cert);

}  // namespace unicorv::base::tls
