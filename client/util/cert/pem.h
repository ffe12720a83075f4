// Reading PEM certificate bundles and private keys, and the files that hold
// them.
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/tls/pem.h"

namespace unicorv::client::util::cert {

// Every "CERTIFICATE" block without PEM headers; other blocks are passed
// over, trailing text ends the scan. None at all: "could not read any
// certificates".
base::Result<std::vector<base::tls::Cert>> ParseCertsPEM(std::string_view pem);

// The first block that parses as a key: "PRIVATE KEY" (PKCS #8), "EC PRIVATE
// KEY" (SEC 1) or "RSA PRIVATE KEY" (PKCS #1); others (curve parameters, say)
// are passed over.
base::Result<base::tls::Key> ParsePrivateKeyPEM(std::string_view pem);

// ParseCertsPEM of a file; a parse failure reads "error reading <path>: ...".
base::Result<std::vector<base::tls::Cert>> CertsFromFile(const std::string& path);

using CertPool = base::tls::CertPool;
// A pool holding every certificate of the file.
base::Result<CertPool> NewPool(const std::string& path);

}  // namespace unicorv::client::util::cert
