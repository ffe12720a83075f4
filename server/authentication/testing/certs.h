// Test-only: a small certificate authority and requests that carry a client
// certificate chain, for the authenticators' and filters' tests.
#pragma once

#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/tls/cert.h"
#include "base/tls/pem.h"

namespace unicorv::server::authentication::testing {

struct Issued {
  base::tls::Key key;
  base::tls::Cert cert;
  std::string pem;  // the certificate
  std::string key_pem;
};

// A self-signed CA.
Issued NewCA(const std::string& cn);
// A certificate signed by `issuer`. `orgs` become repeated O= entries.
Issued Issue(const Issued& issuer, const std::string& cn, const std::vector<std::string>& orgs = {},
             const std::string& ext_key_usage = "clientAuth", bool is_ca = false);

std::string DER(X509* cert);

// A request whose connection is TLS and carries `chain` (leaf first).
base::http::ServerRequest RequestWithChain(const std::vector<const Issued*>& chain);

}  // namespace unicorv::server::authentication::testing
