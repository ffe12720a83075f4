/*
 * Mints keys and certificates in memory for tests, then lays them on a request as the DER chain a
 * TLS peer would have sent. NewCA makes the root that Issue signs with, and an Issued made with
 * is_ca can in turn act as issuer.
 */
#include "server/authentication/testing/certs.h"

#include <openssl/x509.h>

#include <cstdlib>

#include "base/log.h"

namespace unicorv::server::authentication::testing {
namespace {

// Turns a failed step into a fatal log with its status, so the builders below carry no error
// paths.
template <typename T>
T Must(base::Result<T> r) {
  if (!r.ok()) base::LogFatal("test certificates: {}", r.status().ToString());
  return std::move(r).value();
}

}  // namespace

Issued NewCA(const std::string& cn) {
  Issued out;
  out.key = Must(base::tls::NewECKey("P-256"));
  base::tls::CertRequest r;
  r.common_name = cn;
  r.is_ca = true;
  r.key_usage = "keyCertSign,cRLSign,digitalSignature";
  r.ext_key_usage = "";
  out.cert = Must(base::tls::MakeCert(r, out.key.get()));
  out.pem = Must(base::tls::CertPEM(out.cert.get()));
  out.key_pem = Must(base::tls::KeyPEM(out.key.get()));
  return out;
}

Issued Issue(const Issued& issuer, const std::string& cn, const std::vector<std::string>& orgs,
             const std::string& ext_key_usage, bool is_ca) {
  Issued out;
  out.key = Must(base::tls::NewECKey("P-256"));
  base::tls::CertRequest r;
  r.common_name = cn;
  r.is_ca = is_ca;
  r.key_usage = is_ca ? "keyCertSign,cRLSign,digitalSignature" : "digitalSignature,keyEncipherment";
  r.ext_key_usage = ext_key_usage;
  r.organization = orgs.empty() ? "" : orgs.front();
  out.cert = Must(base::tls::MakeCert(r, out.key.get(), issuer.cert.get(), issuer.key.get()));
  if (orgs.size() > 1) {
    // MakeCert names one organisation; add the rest and sign again.
    X509_NAME* name = X509_get_subject_name(out.cert.get());
    // The subject belongs to the certificate, so a copy is edited. X509_set_subject_name
    // duplicates what it is given, which is why the copy is freed here.
    X509_NAME* copy = X509_NAME_dup(name);
    // Starts at 1 because MakeCert has already written orgs[0].
    for (size_t i = 1; i < orgs.size(); ++i) {
      X509_NAME_add_entry_by_txt(copy, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(orgs[i].c_str()), -1, -1, 0);
    }
    X509_set_subject_name(out.cert.get(), copy);
    X509_NAME_free(copy);
    // The signature covers the subject, so the changed certificate must be signed again, and
    // before its PEM is taken below.
    X509_sign(out.cert.get(), issuer.key.get(), EVP_sha256());
  }
  out.pem = Must(base::tls::CertPEM(out.cert.get()));
  out.key_pem = Must(base::tls::KeyPEM(out.key.get()));
  return out;
}

std::string DER(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  // i2d_X509 advances the pointer it writes through, hence a separate variable; the earlier call
  // with null only measured the length.
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

base::http::ServerRequest RequestWithChain(const std::vector<const Issued*>& chain) {
  base::http::ServerRequest req;
  req.conn.tls = true;
  for (const Issued* c : chain) req.conn.peer_cert_chain.push_back(DER(c->cert.get()));
  return req;
}

}  // namespace unicorv::server::authentication::testing
