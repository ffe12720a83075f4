#include "pkg/unicorv/apiserver.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::unicorv {
namespace {

// The launcher's settings for the API server: the generated certificates
// everywhere a peer has to prove itself, and the user's entries last.
TEST(APIServerOptionsTest, CertificatesAndExtraConfig) {
  UnicorvServer s;
  s.UnicorvDirectory = "/state";
  s.APIServerPort = 9443;
  auto o = APIServerOptions(s, {"https://127.0.0.1:2379"});
  CertPaths certs = s.Certs();
  EXPECT_EQ(o.SecureServing.BindPort, 9443);
  EXPECT_EQ(o.InsecureServing.BindPort, 0);
  ASSERT_TRUE(o.Authentication.ClientCert);
  EXPECT_EQ(o.Authentication.ClientCert->ClientCA, certs.CAPublicKeyCertPath());
  // Node agents are checked against the cluster's authority.
  EXPECT_EQ(o.CorvletConfig.CAFile, certs.CAPublicKeyCertPath());
  EXPECT_EQ(o.CorvletConfig.CertFile, certs.PublicKeyCertPath());
  EXPECT_EQ(o.CorvletConfig.KeyFile, certs.PrivateKeyCertPath());
  // The store is reached with the API server's own certificate of the
  // store's authority, never the cluster's.
  EXPECT_EQ(o.Hoard.StorageConfig.CertFile, certs.StoreAPIServerClient().cert);
  EXPECT_EQ(o.Hoard.StorageConfig.KeyFile, certs.StoreAPIServerClient().key);
  EXPECT_EQ(o.Hoard.StorageConfig.CAFile, certs.StoreCA().cert);

  ASSERT_TRUE(s.ExtraConfig.Set("apiserver.CorvletConfig.CAFile=/other/ca.crt").ok());
  EXPECT_EQ(APIServerOptions(s, {}).CorvletConfig.CAFile, "/other/ca.crt");
}

// The single-node settings, the record's runtime switches handed over whole,
// and the user's entries applied over all of them.
TEST(APIServerOptionsTest, SingleNodeSettingsThenTheUsersEntries) {
  UnicorvServer s;
  ASSERT_TRUE(s.RuntimeConfig.Set("api/legacy=false").ok());
  auto o = APIServerOptions(s, {"https://127.0.0.1:2379"});
  EXPECT_EQ(o.SecureServing.BindAddress, "0.0.0.0");
  EXPECT_EQ(o.SecureServing.BindPort, 8443);
  EXPECT_EQ(o.InsecureServing.BindPort, 0);
  EXPECT_EQ(o.Admission.PluginNames, (std::vector<std::string>{"NamespaceLifecycle", "LimitRanger", "ServiceAccount",
                                                                "DefaultStorageClass", "ResourceQuota"}));
  EXPECT_EQ(o.Hoard.StorageConfig.ServerList, std::vector<std::string>{"https://127.0.0.1:2379"});
  EXPECT_EQ(o.Hoard.StorageConfig.Type, "hoard3");
  EXPECT_TRUE(o.Hoard.EnableWatchCache);
  EXPECT_EQ(o.ServiceClusterIPRange, "10.0.0.0/24");
  EXPECT_TRUE(o.Features.EnableProfiling);
  EXPECT_FALSE(o.Features.EnableContentionProfiling);
  EXPECT_FALSE(o.Features.EnableSwaggerUI);
  EXPECT_EQ(o.GenericServerRunOptions.MinRequestTimeout, 1800);
  EXPECT_TRUE(o.AllowPrivileged);
  EXPECT_EQ(o.APIEnablement.RuntimeConfig,
            (std::map<std::string, std::string>{{"api/all", "true"}, {"api/legacy", "false"}}));

  for (const char* e : {"apiserver.InsecureServing.BindPort=8080",
                        "apiserver.Admission.PluginNames=NamespaceLifecycle,ServiceAccount",
                        "apiserver.Features.EnableProfiling=false", "apiserver.AllowPrivileged=false"}) {
    ASSERT_TRUE(s.ExtraConfig.Set(e).ok()) << e;
  }
  o = APIServerOptions(s, {});
  EXPECT_EQ(o.InsecureServing.BindPort, 8080);
  EXPECT_EQ(o.Admission.PluginNames, (std::vector<std::string>{"NamespaceLifecycle", "ServiceAccount"}));
  EXPECT_FALSE(o.Features.EnableProfiling);
  EXPECT_FALSE(o.AllowPrivileged);
}

// Members that hold an address, a network or a port range as text take only
// values of that type: a bad one is refused and the launcher's setting stays.
TEST(APIServerOptionsTest, ExtraConfigConvertsAddressesNetworksAndPortRanges) {
  struct Case {
    std::string entry;
    std::string bind, advertise, cluster_range, node_ports;
  } cases[] = {
      {"SecureServing.BindAddress=127.0.0.2", "127.0.0.2", "", "10.0.0.0/24", "30000-32767"},
      {"SecureServing.BindAddress=::1", "::1", "", "10.0.0.0/24", "30000-32767"},
      {"SecureServing.BindAddress=300.1.2.3", "0.0.0.0", "", "10.0.0.0/24", "30000-32767"},
      {"GenericServerRunOptions.AdvertiseAddress=10.9.8.7", "0.0.0.0", "10.9.8.7", "10.0.0.0/24", "30000-32767"},
      {"GenericServerRunOptions.AdvertiseAddress=host.example", "0.0.0.0", "", "10.0.0.0/24", "30000-32767"},
      // The address is kept, not its spelling.
      {"GenericServerRunOptions.AdvertiseAddress=FD00::0:7", "0.0.0.0", "fd00::7", "10.0.0.0/24", "30000-32767"},
      {"SecureServing.BindAddress=::ffff:127.0.0.2", "127.0.0.2", "", "10.0.0.0/24", "30000-32767"},
      // The network is stored masked.
      {"ServiceClusterIPRange=10.96.0.7/12", "0.0.0.0", "", "10.96.0.0/12", "30000-32767"},
      {"ServiceClusterIPRange=10.96.0.7", "0.0.0.0", "", "10.0.0.0/24", "30000-32767"},
      {"ServiceNodePortRange= 20000-20100 ", "0.0.0.0", "", "10.0.0.0/24", "20000-20100"},
      {"ServiceNodePortRange=80", "0.0.0.0", "", "10.0.0.0/24", "30000-32767"},
      {"ServiceNodePortRange=1-65536", "0.0.0.0", "", "10.0.0.0/24", "30000-32767"},
  };
  for (const auto& c : cases) {
    UnicorvServer s;
    ASSERT_TRUE(s.ExtraConfig.Set("apiserver." + c.entry).ok()) << c.entry;
    auto o = APIServerOptions(s, {});
    EXPECT_EQ(o.SecureServing.BindAddress, c.bind) << c.entry;
    EXPECT_EQ(o.GenericServerRunOptions.AdvertiseAddress, c.advertise) << c.entry;
    EXPECT_EQ(o.ServiceClusterIPRange, c.cluster_range) << c.entry;
    EXPECT_EQ(o.ServiceNodePortRange, c.node_ports) << c.entry;
  }
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
