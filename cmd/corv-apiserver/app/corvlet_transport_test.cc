#include "cmd/corv-apiserver/app/corvlet_transport.h"

#include <gtest/gtest.h>

#include "server/util/proxy/transport.h"

namespace unicorv::cmd::corv_apiserver::app {
namespace {

TEST(CorvletClientOptions, CredentialsAndVerification) {
  options::CorvletClientConfig c;
  base::http::ClientOptions o = CorvletClientOptions(c);
  ASSERT_TRUE(o.tls);
  EXPECT_TRUE(o.tls->insecure_skip_verify);  // HTTPS without a CA
  EXPECT_EQ(o.dial_timeout, std::chrono::seconds(5));

  c.CAData = "-----BEGIN CERTIFICATE-----\n";
  c.CertData = "cert";
  c.KeyData = "key";
  c.BearerToken = "agent-token";
  c.HTTPTimeoutSeconds = 9;
  o = CorvletClientOptions(c);
  EXPECT_FALSE(o.tls->insecure_skip_verify);
  EXPECT_EQ(o.tls->trusted_ca_pem, c.CAData);
  EXPECT_EQ(o.tls->cert_pem, "cert");
  EXPECT_EQ(o.tls->key_pem, "key");
  EXPECT_EQ(o.dial_timeout, std::chrono::seconds(9));

  options::CorvletClientConfig file;
  file.CAFile = "/etc/agents-ca.crt";
  EXPECT_FALSE(CorvletClientOptions(file).tls->insecure_skip_verify);
  EXPECT_EQ(CorvletClientOptions(file).tls->trusted_ca_file, "/etc/agents-ca.crt");

  // The token travels with the transport, for every request to an agent.
  auto rt = CorvletTransport(c);
  EXPECT_EQ(server::util::proxy::BearerTokenFor(rt.get()), "agent-token");
  EXPECT_EQ(server::util::proxy::BearerTokenFor(nullptr), "");
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app
