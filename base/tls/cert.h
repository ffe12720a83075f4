// Making certificates (self-signed or signed by an authority) and checking
// them: key match, validity period, issuer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/tls/pem.h"

namespace unicorv::base::tls {

enum class Digest { kSHA256, kSHA512 };

struct CertRequest {
  int64_t serial = 0;  // 0: a random 128-bit one
  std::string common_name, organization;  // empty: left out of the subject
  std::chrono::hours validity{24 * 365};  // from now
  // Key usage (always critical) and extended key usage, in the crypto
  // library's configuration words.
  std::string key_usage = "digitalSignature,keyEncipherment";
  std::string ext_key_usage = "serverAuth";
  bool is_ca = false;
  std::vector<std::string> ips, dns_names;  // subject alternative names
  Digest digest = Digest::kSHA256;
};

// Names each host ("host", "host:port", "[v6]:port", a bare v6 address) in
// `r`: an IP entry when its host part is an IP address, a DNS name otherwise.
void AddHosts(CertRequest& r, const std::vector<std::string>& hosts);

// A certificate for `key`, signed by `issuer` with `issuer_key`, or
// self-signed (by `key`) when `issuer` is null.
Result<Cert> MakeCert(const CertRequest& r, EVP_PKEY* key, X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr);

// The subject-alternative-name extension of `first` then `second` (each a
// list of IP addresses when its flag says so, else of DNS names), every name
// taken as it is: never read as the crypto library's configuration text, in
// which a comma would start another name. Null when an address does not
// parse; the caller frees the result.
X509_EXTENSION* NewAltNamesExt(const std::vector<std::string>& first, bool first_ips,
                               const std::vector<std::string>& second, bool second_ips);

// Whether `key` is the private key of `cert`.
Status CheckKeyMatches(X509* cert, EVP_PKEY* key);
// Whether `cert` is within its validity period now.
Status CheckValidNow(X509* cert);
// Whether `cert` names `ca` as its issuer and carries its valid signature.
Status CheckIssuedBy(X509* cert, X509* ca);

// The text forms of the IP addresses `cert` names, in its order.
std::vector<std::string> CertIPs(X509* cert);

}  // namespace unicorv::base::tls
