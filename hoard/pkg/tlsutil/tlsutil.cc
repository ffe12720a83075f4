#include "hoard/pkg/tlsutil/tlsutil.h"

#include "base/file.h"
#include "base/tls/cert.h"
#include "base/tls/pem.h"

namespace unicorv::hoard::pkg::tlsutil {
namespace {

// The certificate blocks of a key pair's certificate input; blocks of any
// other type are passed over.
base::Result<std::vector<std::shared_ptr<X509>>> ParseBlocks(const std::string& pem, const std::string& origin) {
  auto certs = base::tls::ParseCertsPEM(pem);
  if (!certs.ok()) return certs.status().WithContext("x509: parse certificate in " + origin);
  std::vector<std::shared_ptr<X509>> out;
  for (auto& c : *certs) out.emplace_back(c.release(), X509_free);
  return out;
}

}  // namespace

base::Result<CertPool> NewCertPool(const std::vector<std::string>& ca_files) {
  CertPool pool;
  for (const auto& f : ca_files) {
    UNICORV_ASSIGN_OR_RETURN(std::string pem, base::ReadFile(f));
    // Every block, not only those named CERTIFICATE: a CA file that holds
    // something else (a key put there by mistake) is refused, not read as
    // if it held its certificates alone.
    base::Status failed;
    base::tls::EachPEMBlock(pem, [&](const base::tls::PEMBlock& b) {
      auto cert = base::tls::ParseCertDER(b.der);
      if (!cert.ok()) {
        failed = cert.status().WithContext("x509: parse certificate in " + f);
        return true;
      }
      pool.certs.emplace_back(cert->release(), X509_free);
      return false;
    });
    UNICORV_RETURN_IF_ERROR(failed);
  }
  return pool;
}

base::Result<Certificate> ParseKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  Certificate c;
  c.cert_pem = cert_pem;
  c.key_pem = key_pem;
  UNICORV_ASSIGN_OR_RETURN(c.chain, ParseBlocks(cert_pem, "certificate"));
  if (c.chain.empty()) return base::InvalidArgument("tls: failed to find any PEM data in certificate input");
  auto key = base::tls::ParseKeyPEM(key_pem);
  if (!key.ok()) return base::InvalidArgument("tls: " + key.status().message());
  if (!base::tls::CheckKeyMatches(c.chain[0].get(), key->get()).ok()) {
    return base::InvalidArgument("tls: private key does not match public key");
  }
  return c;
}

base::Result<Certificate> NewCert(const std::string& cert_file, const std::string& key_file, const ParseFunc& parse) {
  UNICORV_ASSIGN_OR_RETURN(std::string cert, base::ReadFile(cert_file));
  UNICORV_ASSIGN_OR_RETURN(std::string key, base::ReadFile(key_file));
  return parse ? parse(cert, key) : ParseKeyPair(cert, key);
}

}  // namespace unicorv::hoard::pkg::tlsutil
