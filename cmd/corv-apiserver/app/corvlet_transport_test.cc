/*
 * Checks the node clients at three levels: the options derived from a configuration, the loading
 * of real certificate files, and actual requests sent through a fake tunneler. The tunneler
 * connects every dial to one local test server and records the address it was asked for. Host
 * names that do not exist can thus be requested, and the recorded list shows which connections
 * took the tunnel.
 */
#include "cmd/corv-apiserver/app/corvlet_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/http/test_util.h"
#include "base/mutex.h"
#include "server/util/proxy/transport.h"

namespace unicorv::cmd::corv_apiserver::app {
namespace {

TEST(CorvletClientOptions, CredentialsAndVerification) {
  options::CorvletClientConfig c;
  base::http::ClientOptions o = CorvletClientOptions(c);
  ASSERT_TRUE(o.tls);
  // Default options already have HTTPS on, so a configuration without any CA skips verification.
  EXPECT_TRUE(o.tls->insecure_skip_verify);  // HTTPS without a CA
  EXPECT_EQ(o.dial_timeout, std::chrono::seconds(5));

  // A bare PEM header is enough here: CorvletClientOptions copies the text without parsing it, and
  // any non-empty CA turns verification on.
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
  // A CA given as a file path counts as well as inline data. The file need not exist, because
  // nothing is read at this stage.
  EXPECT_FALSE(CorvletClientOptions(file).tls->insecure_skip_verify);
  EXPECT_EQ(CorvletClientOptions(file).tls->trusted_ca_file, "/etc/agents-ca.crt");

  // The token travels with the transport, for every request to an agent.
  options::CorvletClientConfig token;
  token.BearerToken = "agent-token";
  auto rt = CorvletTransport(token);
  ASSERT_TRUE(rt.ok()) << rt.status().ToString();
  EXPECT_EQ(server::util::proxy::BearerTokenFor(rt->get()), "agent-token");
  // A null transport is allowed and has no token.
  EXPECT_EQ(server::util::proxy::BearerTokenFor(nullptr), "");
}

// Credentials the agents' client cannot use stop the start; usable ones make
// the transport.
TEST(CorvletTransport, CredentialsAreLoadedAtStart) {
  // Generates real key pairs, so the good case passes the same loading step that the bad ones must
  // fail.
  base::http::testing::TestPki pki;
  options::CorvletClientConfig good;
  good.CertFile = pki.client.cert_file;
  good.KeyFile = pki.client.key_file;
  good.CAFile = pki.ca.cert_file;
  EXPECT_TRUE(CorvletTransport(good).ok()) << CorvletTransport(good).status().ToString();

  options::CorvletClientConfig missing = good;
  missing.CertFile = pki.ca.cert_file + ".absent";
  options::CorvletClientConfig mismatched = good;
  // The file is readable and valid in itself, but it is the server's key beside the client's
  // certificate, so the pair does not match.
  mismatched.KeyFile = pki.server.key_file;
  options::CorvletClientConfig garbage;
  garbage.CertData = "cert";
  garbage.KeyData = "key";
  options::CorvletClientConfig no_ca = good;
  no_ca.CAFile = pki.ca.cert_file + ".absent";
  // Each of these differs from a working setup in one way, except the garbage one, which has
  // inline data that is not PEM at all.
  for (const auto* bad : {&missing, &mismatched, &garbage, &no_ca}) {
    EXPECT_FALSE(CorvletTransport(*bad).ok()) << bad->CertFile << " " << bad->KeyFile << " " << bad->CAFile;
  }
}

// Every tunnel leads to one loopback server; the addresses asked for are kept.
class LoopbackTunneler final : public pkg::master::tunneler::Tunneler {
 public:
  explicit LoopbackTunneler(int port) : port_(port) {}
  base::Result<int> Dial(const std::string& network, const std::string& address) override {
    {
      // The lock covers only the record and is released before the blocking connect.
      base::MutexLock lock(mu_);
      dialed_.push_back(network + " " + address);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the socket is closed here; on success the caller takes over the descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(fd);
      return base::Unavailable("no tunnel");
    }
    return fd;
  }
  void Run(pkg::master::tunneler::AddressFunc) override {}
  void Stop() override {}
  int64_t SecondsSinceSync() const override { return 0; }
  int64_t SecondsSinceSSHKeySync() const override { return 0; }
  std::vector<std::string> Dialed() {
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    base::MutexLock lock(mu_);
    return dialed_;
  }

 private:
  int port_;
  base::Mutex mu_;
  std::vector<std::string> dialed_ GUARDED_BY(mu_);
};

TEST(NodeTransports, AgentsAndProxiedRequestsGoThroughTheTunnels) {
  // The empty function converts to false, which is how a client is told to connect directly.
  EXPECT_FALSE(TunnelDial(nullptr));  // no tunneler: a direct dial
  base::http::testing::TestServer agent([](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    (void)w.Send(base::http::testing::Text(200, std::string(r.msg[base::http::bh::field::host])));
  });
  ASSERT_TRUE(agent.error.ok());
  // The port is whatever follows the last colon of the server's address.
  auto tunnels = std::make_shared<LoopbackTunneler>(std::stoi(agent.addr.substr(agent.addr.rfind(':') + 1)));

  options::CorvletClientConfig c;
  auto agents = CorvletTransport(c, TunnelDial(tunnels));
  ASSERT_TRUE(agents.ok()) << agents.status().ToString();
  auto to_agents = server::util::proxy::ClientFor(agents->get());
  auto proxied = server::util::proxy::ClientFor(ProxyTransport(TunnelDial(tunnels)).get());
  // The name is never resolved locally: it reaches the tunneler as text, and the server echoes the
  // Host header, so the body shows that the original name survived.
  auto a = to_agents->Do("http://node-a.test:10250/healthz", base::http::Request{base::http::bh::verb::get, "/", 11});
  ASSERT_TRUE(a.ok()) << a.status().ToString();
  EXPECT_EQ(a->body(), "node-a.test:10250");
  // The bracketed IPv6 address checks that TunnelDial puts the brackets back, as the recorded "tcp
  // [fd00::7]:8080" confirms.
  auto p = proxied->Do("http://[fd00::7]:8080/", base::http::Request{base::http::bh::verb::get, "/", 11});
  ASSERT_TRUE(p.ok()) << p.status().ToString();
  // The aggregator's remote API services too, without the environment's proxy.
  base::http::ClientOptions remote = AggregatorTransport(TunnelDial(tunnels));
  EXPECT_FALSE(remote.proxy);
  base::http::Client to_services(std::move(remote));
  auto s = to_services.Do("http://10.0.0.12:443/apis", base::http::Request{base::http::bh::verb::get, "/apis", 11});
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  EXPECT_EQ(s->body(), "10.0.0.12:443");
  // The requests run one after another, so the order is fixed, and exactly three entries means one
  // dial for each client.
  EXPECT_EQ(tunnels->Dialed(),
            (std::vector<std::string>{"tcp node-a.test:10250", "tcp [fd00::7]:8080", "tcp 10.0.0.12:443"}));
}

}  // namespace
}  // namespace unicorv::cmd::corv_apiserver::app
