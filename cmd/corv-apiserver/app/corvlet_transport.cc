#include "cmd/corv-apiserver/app/corvlet_transport.h"

#include "server/util/proxy/transport.h"

namespace unicorv::cmd::corv_apiserver::app {

base::http::ClientOptions CorvletClientOptions(const options::CorvletClientConfig& c) {
  base::http::ClientOptions out;
  base::http::TlsFiles tls;
  tls.cert_file = c.CertFile;
  tls.key_file = c.KeyFile;
  tls.trusted_ca_file = c.CAFile;
  tls.cert_pem = c.CertData;
  tls.key_pem = c.KeyData;
  tls.trusted_ca_pem = c.CAData;
  // HTTPS without a CA: the agent's certificate is not checked.
  tls.insecure_skip_verify = c.EnableHttps && c.CAFile.empty() && c.CAData.empty();
  out.tls = tls;
  out.dial_timeout = std::chrono::seconds(c.HTTPTimeoutSeconds > 0 ? c.HTTPTimeoutSeconds : 5);
  return out;
}

std::shared_ptr<machinery::util::net::RoundTripper> CorvletTransport(const options::CorvletClientConfig& c) {
  return std::make_shared<server::util::proxy::ClientTransport>(
      std::make_shared<base::http::Client>(CorvletClientOptions(c)), c.BearerToken);
}

}  // namespace unicorv::cmd::corv_apiserver::app
