// The certificate manager: holds one TLS identity of the agent and keeps it
// fresh through the cluster's CertificateSigningRequest objects. It starts
// from its store (or a bootstrap pair, rotated at once) and, once it has a
// signing-request client, rotates at a random point between 70 % and 90 %
// of the certificate's lifetime, retrying with back-off.
//
// Every rotation, the first one included, runs on the manager's own thread:
// Start never waits for a signer.
//
// Thread safety: Current may be called from any thread (TLS handshakes).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/util/cert/cert.h"
#include "machinery/watch/watch.h"
#include "client/corvane/clientset.h"
#include "pkg/apis/certificates/v1beta1/types.h"
#include "pkg/corvlet/certificate/store.h"

namespace unicorv::pkg::corvlet::certificate {

namespace certapi = ::unicorv::pkg::apis::certificates::v1beta1;
using Error = ::unicorv::machinery::util::errors::Error;

// The calls the manager makes on CertificateSigningRequest objects.
class CSRClient {
 public:
  virtual ~CSRClient() = default;
  virtual std::pair<certapi::CertificateSigningRequest, Error> Create(const certapi::CertificateSigningRequest& csr) = 0;
  virtual std::pair<std::shared_ptr<machinery::watch::Interface>, Error> Watch(
      const machinery::apis::meta::v1::ListOptions& options) = 0;
  virtual std::pair<certapi::CertificateSigningRequest, Error> Get(const std::string& name) {
    return {{}, Error(base::Unimplemented("get"))};
  }
};
// Over a clientset (not null) or over the signing-request client alone.
std::shared_ptr<CSRClient> CSRClientOf(std::shared_ptr<client::corvane::Clientset> cs);
std::shared_ptr<CSRClient> CSRClientOf(client::corvane::typed::certificates::v1beta1::CertificateSigningRequestInterface csrs);

struct Config {
  std::shared_ptr<CSRClient> CertificateSigningRequestClient;  // may be absent
  client::util::cert::CertificateRequest Template;
  std::vector<std::string> Usages;
  std::shared_ptr<Store> CertificateStore;
  std::optional<std::string> BootstrapCertificatePEM, BootstrapKeyPEM;
  base::clock::Clock* Clock = nullptr;  // null: the real one
};

class Manager {
 public:
  static base::Result<std::unique_ptr<Manager>> New(Config config);
  ~Manager();

  std::optional<TLSCertificate> Current() const;
  // Refused when a client is set already.
  base::Status SetCertificateSigningRequestClient(std::shared_ptr<CSRClient> client);
  // Starts the rotation thread (none without a client); it ends with `stop`.
  void Start(std::stop_token stop);

  // One attempt: a new key and request, the signed certificate stored and
  // taken. False on any failure (logged).
  bool RotateCerts(std::stop_token stop);
  // Between 70 % and 90 % of the lifetime; now without a certificate.
  base::clock::Time NextRotationDeadline() const;

 private:
  explicit Manager(Config c) : c_(std::move(c)) {}
  base::clock::Clock& Clock() const;
  bool ShouldRotate() const;
  void Loop(std::stop_token stop);

  Config c_;
  mutable base::SharedMutex mu_;
  std::optional<TLSCertificate> cert_ GUARDED_BY(mu_);
  bool force_rotation_ = false;
  base::clock::Time deadline_{};
  std::stop_source own_stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> forward_;
  std::thread thread_;
};

// The pair a manager starts from: the store's current one, else the
// bootstrap pair when both its texts are given (not written to the store),
// else none. `force_rotation` is set unless the store had one. A store
// error other than the absence of any pair is returned.
struct StartingCertificate {
  std::optional<TLSCertificate> cert;
  bool force_rotation = false;
};
base::Result<StartingCertificate> GetCurrentCertificateOrBootstrap(Store& store,
                                                                   const std::optional<std::string>& bootstrap_cert_pem,
                                                                   const std::optional<std::string>& bootstrap_key_pem);

// A new P-256 key for every attempt and a request for it from `tmpl`:
// (request PEM, key PEM).
base::Result<std::pair<std::string, std::string>> GenerateCSR(const client::util::cert::CertificateRequest& tmpl);

// Creates a signing request for `csr_pem` with `usages` (generate-name
// "csr-") and waits on its watch, which the server is asked to end after an
// hour, for it to be approved with a certificate or denied; the end of the
// watch (that hour, a broken connection, `stop`) is "watch channel closed".
base::Result<std::string> RequestCertificate(CSRClient& client, const std::string& csr_pem,
                                             const std::vector<std::string>& usages, std::stop_token stop);

}  // namespace unicorv::pkg::corvlet::certificate
