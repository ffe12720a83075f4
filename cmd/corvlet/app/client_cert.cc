/*
 * Connects the agent's API client to a certificate that can change while the process runs.
 * InitializeClientCertificateManager builds the manager over a file store, and UpdateTransport
 * gives the client configuration a transport that asks a callback for the pair. The two meet only
 * through that callback, so the transport code does not depend on the manager itself.
 */
#include "cmd/corvlet/app/client_cert.h"

#include <fmt/format.h>

#include "client/rest/http_client.h"

namespace unicorv::cmd::corvlet::app {

namespace certificate = ::unicorv::pkg::corvlet::certificate;

base::Status UpdateTransport(client::rest::Config& config, CurrentCertFunc current) {
  // Both failure returns come before the first write to the configuration, so a caller that gets
  // an error still holds it as it was.
  if (config.Transport) return base::FailedPrecondition("there is already a transport configured");
  auto tls = client::rest::TLSConfigFor(config);
  if (!tls.ok()) {
    return base::Status(tls.status().code(),
                        fmt::format("unable to configure TLS for the rest client: {}", tls.status().message()));
  }
  // Asked at each handshake a server asks a certificate of: connections
  // already open keep theirs, the next one takes the current pair (none
  // while the manager has none).
  base::http::TlsFiles t = tls->value_or(base::http::TlsFiles{});
  // Any fixed pair is dropped so that the callback is the one source of the client certificate;
  // the other TLS settings, the CA among them, are kept.
  t.cert_file.clear();
  t.key_file.clear();
  t.cert_pem.clear();
  t.key_pem.clear();
  // The closure owns the callback and lives as long as the transport does, so whatever the
  // callback refers to must last that long too.
  t.cert_provider = [current = std::move(current)]() -> base::Result<base::http::CertKeyPem> {
    std::optional<certificate::TLSCertificate> cur = current();
    if (!cur) return base::http::CertKeyPem{};
    return base::http::CertKeyPem{.cert_pem = cur->cert_pem, .key_pem = cur->key_pem};
  };
  config.Transport = client::rest::NewHTTPClient(
      {.tls = std::move(t), .max_idle_per_host = 25, .proxy = client::rest::EnvironmentProxy()});
  // This has to follow the TLS derivation above, which reads these fields; cleared earlier, the CA
  // would never reach the transport.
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
  // For a node named "n1" the common name is "system:node:n1".
  c.Template.Subject = {.CommonName = "system:node:" + node_name, .Organization = {"system:nodes"}};
  c.Usages = {"digital signature", "key encipherment", "client auth"};
  c.CertificateStore = std::move(*store);
  // Each half is tested by itself, and an empty string leaves the manager's field at its default.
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
