// A PEM certificate request parsed for the approver's tests and the
// signer: its subject and alternative names, and the request itself.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::controller::certificates {

using Req = std::shared_ptr<X509_REQ>;  // freed with X509_REQ_free

struct ParsedCSR {
  std::string common_name;
  std::vector<std::string> organizations;
  std::vector<std::string> dns_names, email_addresses, ip_addresses;
  Req req;
};

// The first PEM block, which must be a "CERTIFICATE REQUEST" holding one
// PKCS #10 request and nothing after it: read by the same parser the API
// server validates requests with, so both refuse the same input. The
// signature is not checked here.
base::Result<ParsedCSR> ParseCSR(std::string_view pem);

using AltNames = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;

// The subject alternative names, each name one entry whatever it holds
// (never read as configuration text); an IP address that does not parse is
// an error.
base::Result<AltNames> NewAltNames(const std::vector<std::string>& dns, const std::vector<std::string>& emails,
                                   const std::vector<std::string>& ips);

// A request for `key` naming what `want` holds (its req is unused), signed
// by `key`, in PEM.
base::Result<std::string> NewCSRPEM(const ParsedCSR& want, EVP_PKEY* key);

}  // namespace unicorv::pkg::controller::certificates
