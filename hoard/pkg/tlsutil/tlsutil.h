// Loading PEM certificates and key pairs.
//
// Thread safety: pure functions; the returned values are immutable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "base/status.h"

namespace unicorv::hoard::pkg::tlsutil {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// The certificates of some CA files.
struct CertPool {
  std::vector<std::shared_ptr<X509>> certs;
};

// Every PEM block of every file, whatever its type, parsed as an X.509
// certificate. A file without PEM blocks adds nothing. Errors: a file that
// cannot be read, a block that is not a certificate.
base::Result<CertPool> NewCertPool(const std::vector<std::string>& ca_files);

// A certificate chain and its private key, checked to belong together.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
  std::vector<std::shared_ptr<X509>> chain;  // leaf first
};
using ParseFunc = std::function<base::Result<Certificate>(const std::string& cert_pem, const std::string& key_pem)>;
// The standard parser: a PEM certificate chain and a PEM private key that
// matches the leaf.
base::Result<Certificate> ParseKeyPair(const std::string& cert_pem, const std::string& key_pem);
// Reads both files and parses them with `parse` (ParseKeyPair when empty).
base::Result<Certificate> NewCert(const std::string& cert_file, const std::string& key_file,
                                  const ParseFunc& parse = {});

}  // namespace unicorv::hoard::pkg::tlsutil
