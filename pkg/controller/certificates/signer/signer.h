// The signer of approved certificate requests: it issues each one with the
// cluster signing authority (a CA certificate and key read from two PEM
// files at start) and writes the certificate into the request's status.
//
// What is issued: the request's subject, key, DNS names and IP addresses
// (never its e-mail addresses), a random positive 20-byte serial, validity
// from the signing minute less 5 minutes for the configured duration, key
// usage and extended key usage from the request's usage names, not a CA,
// subject and authority key identifiers.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/tls/pem.h"
#include "pkg/controller/certificates/certificate_controller.h"

namespace unicorv::pkg::controller::certificates::signer {

// The environment variable that holds the CA key's pass phrase, if any.
inline constexpr char kPassPhraseEnv[] = "UNICORV_SIGNING_KEY_PASSPHRASE";

class CAFileSigner {
 public:
  static base::Result<std::shared_ptr<CAFileSigner>> New(const std::string& cert_file, const std::string& key_file,
                                                         std::chrono::seconds duration,
                                                         base::clock::Clock* clock = nullptr);
  // The PEM certificate for a PEM request with these usage names.
  base::Result<std::string> Sign(const std::string& request_pem, const std::vector<std::string>& usages) const;

  CAFileSigner(base::tls::Cert ca, base::tls::Key key, std::chrono::seconds duration, base::clock::Clock* clock);

 private:
  base::tls::Cert ca_;
  base::tls::Key priv_;
  const EVP_MD* digest_;  // null: the key's own (EdDSA)
  const std::chrono::seconds duration_;
  base::clock::Clock* const clock_;
};

// The digest a CA key signs with: by curve for ECDSA, by size for RSA.
const EVP_MD* SignatureDigest(EVP_PKEY* key);

// The status writer of the signing controller.
class SignerAPI {
 public:
  virtual ~SignerAPI() = default;
  virtual Error UpdateStatus(const capi::CertificateSigningRequest& csr) = 0;
};

Handler NewSignHandler(std::shared_ptr<const CAFileSigner> signer, std::shared_ptr<SignerAPI> api);

base::Result<std::shared_ptr<CertificateController>> NewCSRSigningController(
    client::informers::SharedInformerFactory& factory, std::shared_ptr<client::corvane::Clientset> client,
    const std::string& cert_file, const std::string& key_file, std::chrono::seconds duration);

}  // namespace unicorv::pkg::controller::certificates::signer
