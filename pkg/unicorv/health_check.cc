/*
 * Sends one GET over mutual TLS to the target and reduces the outcome to ready or not ready.
 * HealthCheckFor wraps that request as a callable for repeated polling, and a new client is built
 * on each call.
 */
#include "pkg/unicorv/health_check.h"

#include "base/log.h"
#include "client/discovery/discovery_client.h"
#include "client/rest/request.h"
#include "client/rest/result.h"

namespace unicorv::pkg::unicorv {

bool CheckHealth(const HealthCheckTarget& t) {
  std::string host = "https://" + t.host + ":" + std::to_string(t.port);
  base::LogInfo("Performing healthcheck on {}{}", host, t.path);
  client::rest::Config config;
  config.Host = host;
  config.CertFile = t.certs.PublicKeyCertPath();
  config.KeyFile = t.certs.PrivateKeyCertPath();
  config.CAFile = t.certs.CAPublicKeyCertPath();
  config.Timeout = t.timeout;
  config.UserAgent = client::rest::DefaultCorvaneUserAgent();
  // The discovery client's plain text decoding is all a health answer needs.
  auto c = client::discovery::NewDiscoveryClientForConfig(config);
  if (!c.ok()) {
    base::LogError("Error performing healthcheck: {}", c.status().message());
    return false;
  }
  client::rest::Result r = (*c)->RESTClient()->Get().AbsPath({t.path}).Do();
  auto [body, err] = r.Raw();
  // Status 0 means no HTTP answer arrived, for example on a refused connection or a time-out. An
  // answer with an error status goes on to the comparison below, so its body is logged too.
  if (r.StatusCode() == 0) {
    base::LogError("Error performing healthcheck: {}", err ? err.Text() : "no answer");
    return false;
  }
  base::LogInfo("Got healthcheck response: {}", body);
  return r.StatusCode() == 200 && body == "ok";
}

HealthCheck HealthCheckFor(HealthCheckTarget target) {
  // The callable owns its target.
  return [target = std::move(target)] { return CheckHealth(target); };
}

}  // namespace unicorv::pkg::unicorv
