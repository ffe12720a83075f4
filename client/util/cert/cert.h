// Keys, self-signed serving certificates and certificate requests in PEM
// form, shared by the components (serving certificates made on the spot,
// bootstrap keys, certificate requests). The cryptography is base/tls's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/tls/pem.h"

namespace unicorv::client::util::cert {

inline constexpr char kCertificateBlockType[] = "CERTIFICATE";
inline constexpr char kCertificateRequestBlockType[] = "CERTIFICATE REQUEST";
inline constexpr char kRSAPrivateKeyBlockType[] = "RSA PRIVATE KEY";
inline constexpr char kECPrivateKeyBlockType[] = "EC PRIVATE KEY";
inline constexpr char kPrivateKeyBlockType[] = "PRIVATE KEY";

// A new P-256 key as one "EC PRIVATE KEY" block.
base::Result<std::string> MakeEllipticPrivateKeyPEM();

struct CertKeyPEM {
  std::string cert, key;
};

// A serving certificate for `host` (an IP address or a DNS name, named
// first), then the alternate addresses and names in their order: a 2048-bit
// RSA key ("RSA PRIVATE KEY"), common name "<host>@<unix seconds>", valid for
// 365 days, server authentication only. It is a leaf with a random serial:
// a certificate that could sign others, or that shares serial 1 with every
// other one made here, is not something a server should hand out.
base::Result<CertKeyPEM> GenerateSelfSignedCertKey(const std::string& host, const std::vector<std::string>& alternate_ips,
                                                   const std::vector<std::string>& alternate_dns);

enum class SignatureAlgorithm { kSHA256WithRSA, kSHA384WithRSA, kSHA512WithRSA };

struct Name {
  std::string CommonName;
  std::vector<std::string> Organization;
};

struct CertificateRequest {
  Name Subject;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;
  std::optional<SignatureAlgorithm> Signature;  // none: the key's default
};

// SHA-512 for RSA of 4096 bits and more, SHA-384 from 3072, else SHA-256;
// none for other keys.
std::optional<SignatureAlgorithm> SigType(EVP_PKEY* key);

// One "CERTIFICATE REQUEST" block signed by `key`; the template is copied.
base::Result<std::string> MakeCSRFromTemplate(EVP_PKEY* key, const CertificateRequest& tmpl);
base::Result<std::string> MakeCSR(EVP_PKEY* key, const Name& subject, const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ips);

}  // namespace unicorv::client::util::cert
