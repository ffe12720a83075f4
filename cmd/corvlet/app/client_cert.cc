#include "cmd/corvlet/app/client_cert.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "client/rest/http_client.h"

namespace unicorv::cmd::corvlet::app {
namespace {

namespace certificate = ::unicorv::pkg::corvlet::certificate;

// A new inner client (and so new connections) whenever the current
// certificate changes; exchanges under way keep the client they began on.
class RotatingCertTransport final : public client::rest::HTTPClient {
 public:
  RotatingCertTransport(base::http::TlsFiles tls, CurrentCertFunc current)
      : tls_(std::move(tls)), current_(std::move(current)) {}

  base::Result<client::rest::HTTPResponse> Do(const client::rest::HTTPRequest& req) override {
    std::optional<certificate::TLSCertificate> cur = current_();
    std::string pem = cur ? cur->cert_pem : "";
    std::shared_ptr<client::rest::HTTPClient> inner;
    {
      base::MutexLock l(mu_);
      if (!inner_ || pem != pem_) {
        base::http::TlsFiles t = tls_;
        t.cert_file.clear();
        t.key_file.clear();
        t.cert_pem = cur ? cur->cert_pem : "";
        t.key_pem = cur ? cur->key_pem : "";
        inner_ = client::rest::NewHTTPClient(
            {.tls = t, .max_idle_per_host = 25, .proxy = client::rest::EnvironmentProxy()});
        pem_ = pem;
      }
      inner = inner_;
    }
    return inner->Do(req);
  }

 private:
  const base::http::TlsFiles tls_;
  CurrentCertFunc current_;
  base::Mutex mu_;
  std::shared_ptr<client::rest::HTTPClient> inner_ GUARDED_BY(mu_);
  std::string pem_ GUARDED_BY(mu_);
};

}  // namespace

base::Status UpdateTransport(client::rest::Config& config, CurrentCertFunc current) {
  if (config.Transport) return base::FailedPrecondition("there is already a transport configured");
  auto tls = client::rest::TLSConfigFor(config);
  if (!tls.ok()) {
    return base::Status(tls.status().code(),
                        fmt::format("unable to configure TLS for the rest client: {}", tls.status().message()));
  }
  config.Transport = std::make_shared<RotatingCertTransport>(tls->value_or(base::http::TlsFiles{}), std::move(current));
  config.CertData.clear();
  config.KeyData.clear();
  config.CertFile.clear();
  config.KeyFile.clear();
  config.CAData.clear();
  config.CAFile.clear();
  return base::OkStatus();
}

base::Result<std::unique_ptr<certificate::Manager>> InitializeClientCertificateManager(
    const std::string& cert_dir, const std::string& node_name, const std::string& cert_pem, const std::string& key_pem,
    const std::string& cert_file, const std::string& key_file) {
  auto store = certificate::NewFileStore("corvlet-client", cert_dir, cert_dir, cert_file, key_file);
  if (!store.ok()) {
    return base::Status(store.status().code(),
                        fmt::format("failed to initialize certificate store: {}", store.status().message()));
  }
  certificate::Config c;
  c.Template.Subject = {.CommonName = "system:node:" + node_name, .Organization = {"system:nodes"}};
  c.Usages = {"digital signature", "key encipherment", "client auth"};
  c.CertificateStore = std::move(*store);
  if (!cert_pem.empty()) c.BootstrapCertificatePEM = cert_pem;
  if (!key_pem.empty()) c.BootstrapKeyPEM = key_pem;
  auto m = certificate::Manager::New(std::move(c));
  if (!m.ok()) {
    return base::Status(m.status().code(),
                        fmt::format("failed to initialize certificate manager: {}", m.status().message()));
  }
  return m;
}

}  // namespace unicorv::cmd::corvlet::app
