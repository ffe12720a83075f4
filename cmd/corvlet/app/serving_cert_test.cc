/*
 * Checks the agent's serving certificate from its manager to a live TLS connection, and the lists
 * of addresses and names it is requested for. The first test starts rotation without an API
 * client, calls the provider placed in the TLS settings, then hands those same settings to a real
 * server and sends it a request. The other two compare address and name lists, where order counts.
 */
#include "cmd/corvlet/app/serving_cert.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "base/file.h"
#include "base/http/test_util.h"
#include "base/testing/temp_dir.h"

namespace unicorv::cmd::corvlet::app {
namespace {

namespace bt = ::unicorv::base::http::testing;

TEST(CorvletServingCertificate, TheRunsServerPresentsTheManagersPair) {
  bt::TestPki pki;
  base::testing::TempDir dir("serving-cert");
  struct Case {
    const char* name;
    std::string cert_file, key_file;
    bool serves;
  } cases[] = {
      {"nothing in the store: every handshake refused", "", "", false},
      {"the configured files to start from", pki.server.cert_file, pki.server.key_file, true},
  };
  for (const auto& c : cases) {
    options::CorvletServer s = options::NewCorvletServer();
    // Each case has its own directory, named after the case, so a pair stored by one case cannot
    // be found by the next.
    s.CorvletConfiguration.CertDirectory = dir / c.name;
    s.CorvletConfiguration.TLSCertFile = c.cert_file;
    s.CorvletConfiguration.TLSPrivateKeyFile = c.key_file;
    s.CorvletConfiguration.Address = "127.0.0.1";
    base::http::TlsFiles tls;
    std::stop_source stop;
    // No API client: the manager serves what it holds and never rotates.
    auto m = StartServerCertificateRotation(s, nullptr, "n1", "n1", {}, tls, stop.get_token());
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.status().message();
    ASSERT_TRUE(tls.cert_provider) << c.name;
    // The provider is called directly first, so a failure here can be told from one in the server
    // or the handshake below.
    auto pair = tls.cert_provider();
    EXPECT_EQ(pair.ok(), c.serves) << c.name;
    if (!c.serves) EXPECT_EQ(pair.status().message(), "no certificate available") << c.name;

    bt::TestServer srv([](base::http::ServerRequest&, base::http::ResponseWriter& w) { (void)w.Send(bt::Text(200, "ok")); },
                       base::http::ServerOptions{.tls = tls});
    // The server must come up in both cases: with no certificate it is the request that fails, not
    // the start.
    ASSERT_TRUE(srv.error.ok()) << c.name << ": " << srv.error.message();
    base::http::Client client({.tls = pki.ClientFiles(nullptr)});
    auto res = client.Do(srv.Url("/", true), base::http::Request{base::http::bh::verb::get, "/", 11});
    EXPECT_EQ(res.ok(), c.serves) << c.name << ": " << res.status().message();
  }
}

TEST(CorvletServingCertificate, AddressesAskedFor) {
  auto exact = ServingIPs("10.1.2.3");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, std::vector<std::string>{"10.1.2.3"});
  // Every address, or none parsed: the host's own but the loopback ones.
  for (const char* any : {"0.0.0.0", "::", "not an address"}) {
    auto all = ServingIPs(any);
    ASSERT_TRUE(all.ok()) << any;
    // The number of addresses depends on the host, so only their kind is checked; a host with
    // nothing but loopback interfaces gives an empty list, which passes.
    for (const std::string& ip : *all) EXPECT_FALSE(boost::asio::ip::make_address(ip).is_loopback()) << any << " " << ip;
  }
}

// After the configured address and the host's names come the cloud's.
TEST(CorvletServingCertificate, SubjectsWithTheClouds) {
  auto got = ServingSubjectsFor("10.1.2.3", "host-4", "", {.IPs = {"10.0.0.4"}, .Names = {"vm-4.internal"}});
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->ips, (std::vector<std::string>{"10.1.2.3", "10.0.0.4"}));
  // An empty name override is not dropped: it keeps its place between the host name and the
  // cloud's names.
  EXPECT_EQ(got->names, (std::vector<std::string>{"host-4", "", "vm-4.internal"}));
  auto bare = ServingSubjectsFor("10.1.2.3", "host-4", "over", {});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->ips, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(bare->names, (std::vector<std::string>{"host-4", "over"}));
}

}  // namespace
}  // namespace unicorv::cmd::corvlet::app
