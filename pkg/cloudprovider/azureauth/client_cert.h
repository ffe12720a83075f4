// Signing in to Active Directory with a client certificate: the PKCS#12
// file's certificate and RSA key, and the signed JWT client assertion
// (RS256, the certificate's SHA-1 thumbprint as "x5t") the token endpoint
// takes instead of a client secret.
#pragma once

#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"

namespace unicorv::pkg::cloudprovider::azureauth {

struct ClientCertificate {
  std::string certificate_der;
  std::shared_ptr<void> private_key;  // an RSA EVP_PKEY
};

base::Result<ClientCertificate> DecodePkcs12(const std::string& data, const std::string& password);

// An assertion for `client_id` at the token endpoint `audience`, valid for
// ten minutes from `now`.
base::Result<std::string> ClientAssertion(const ClientCertificate& cert, const std::string& client_id,
                                          const std::string& audience, base::clock::Time now);

}  // namespace unicorv::pkg::cloudprovider::azureauth
