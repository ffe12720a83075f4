/*
 * Builds the HTTP clients used towards nodes and remote services. TunnelDial wraps a tunneler as a
 * dial function, and the other builders place that function in their client options, so the choice
 * between tunnel and direct connection is made in one place. They differ in TLS settings, dial
 * timeout and proxy use.
 */
#include "cmd/corv-apiserver/app/corvlet_transport.h"

#include "base/http/conn.h"
#include "client/rest/http_client.h"
#include "server/util/proxy/transport.h"

namespace unicorv::cmd::corv_apiserver::app {

NodeDial TunnelDial(std::shared_ptr<pkg::master::tunneler::Tunneler> tunneler) {
  if (!tunneler) return {};
  return [tunneler](const std::string& host, const std::string& port,
                    std::stop_token) -> base::Result<base::UniqueFd> {
    // An IPv6 host needs brackets to keep its colons apart from the port's: "fd00::7" and "8080"
    // become "[fd00::7]:8080".
    std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    UNICORV_ASSIGN_OR_RETURN(int fd, tunneler->Dial("tcp", address));
    // The tunneler returns a bare descriptor; from here the UniqueFd owns and closes it.
    return base::UniqueFd(fd);
  };
}

base::http::ClientOptions CorvletClientOptions(const options::CorvletClientConfig& c, NodeDial dial) {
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
  // Zero or a negative timeout falls back to 5 seconds.
  out.dial_timeout = std::chrono::seconds(c.HTTPTimeoutSeconds > 0 ? c.HTTPTimeoutSeconds : 5);
  out.dial = std::move(dial);
  return out;
}

base::Result<std::shared_ptr<machinery::util::net::RoundTripper>> CorvletTransport(
    const options::CorvletClientConfig& c, NodeDial dial) {
  base::http::ClientOptions o = CorvletClientOptions(c, std::move(dial));
  // This context is built only for its status and then dropped, so bad credentials fail here.
  UNICORV_RETURN_IF_ERROR(base::http::internal::ClientTlsContext(o.tls ? &*o.tls : nullptr).status());
  return std::shared_ptr<machinery::util::net::RoundTripper>(std::make_shared<server::util::proxy::ClientTransport>(
      std::make_shared<base::http::Client>(std::move(o)), c.BearerToken));
}

std::shared_ptr<machinery::util::net::RoundTripper> ProxyTransport(NodeDial dial) {
  base::http::ClientOptions o;
  base::http::TlsFiles tls;
  tls.insecure_skip_verify = true;
  o.tls = tls;
  o.dial_timeout = std::chrono::seconds(30);
  o.proxy = client::rest::EnvironmentProxy();
  o.dial = std::move(dial);
  return std::make_shared<server::util::proxy::ClientTransport>(std::make_shared<base::http::Client>(std::move(o)),
                                                                "");
}

base::http::ClientOptions AggregatorTransport(NodeDial dial) {
  base::http::ClientOptions o;
  o.dial_timeout = std::chrono::seconds(30);
  o.dial = std::move(dial);
  return o;
}

}  // namespace unicorv::cmd::corv_apiserver::app
