#include "pkg/unicorv/corvlet_component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "base/tls/pem.h"
#include "machinery/util/net/interface.h"
#include "pkg/unicorv/apiserver.h"
#include "pkg/unicorv/certs.h"
#include "server/authentication/request/x509/x509.h"

namespace unicorv::pkg::unicorv {
namespace {

// A launcher whose state directory is `tmp`, its certificates' folder made.
UnicorvServer InStateDirectory(const base::testing::TempDir& tmp) {
  UnicorvServer s;
  s.UnicorvDirectory = tmp.path();
  std::filesystem::create_directories(s.Certs().directory);
  return s;
}

// The agent's port under the launcher: the CA's pair and clients, every
// request asked of the API server, nobody anonymous, no read-only port;
// the user's entries still win, except the resolver file.
TEST(CorvletComponentTest, ClosedPortSettings) {
  base::testing::TempDir tmp("corvlet-component");
  UnicorvServer s = InStateDirectory(tmp);
  CertPaths certs = s.Certs();
  ASSERT_TRUE(GenerateCACert(certs.CAPublicKeyCertPath(), certs.CAPrivateKeyCertPath(), "testCA").ok());
  ASSERT_TRUE(s.ExtraConfig.Set("corvlet.HealthzPort=0").ok());
  ASSERT_TRUE(s.ExtraConfig.Set("corvlet.ResolverConfig=/elsewhere").ok());
  ASSERT_TRUE(s.ExtraConfig.Set("corvlet.SystemCgroups=/system").ok());
  ASSERT_TRUE(s.ExtraConfig.Set("corvlet.CorvletCgroups=/corvlet").ok());
  ASSERT_TRUE(s.ExtraConfig.Set("corvlet.RuntimeCgroups=/engine").ok());
  auto o = CorvletOptions(s, "/state/corvconfig");
  ASSERT_TRUE(o.ok()) << o.status().message();
  const auto& c = o->CorvletConfiguration;
  EXPECT_FALSE(c.Authentication.Anonymous.Enabled);
  EXPECT_EQ(c.Authorization.Mode, "Webhook");
  EXPECT_EQ(c.Authentication.X509.ClientCAFile, certs.CAPublicKeyCertPath());
  EXPECT_EQ(c.ReadOnlyPort, 0);
  EXPECT_EQ(c.HealthzPort, 0);
  EXPECT_EQ(c.ResolverConfig, "/etc/resolv.conf");
  // The process (store, API server and all) and the host's processes stay
  // where they are; the engine's processes may move.
  EXPECT_EQ(c.SystemCgroups, "");
  EXPECT_EQ(c.CorvletCgroups, "");
  EXPECT_EQ(c.RuntimeCgroups, "/engine");
  EXPECT_EQ(c.PodManifestPath, "/etc/corvane/manifests");
  EXPECT_TRUE(c.AllowPrivileged);
  EXPECT_EQ(c.HostNetworkSources, std::vector<std::string>{"*"});
  EXPECT_EQ(c.HostIPCSources, std::vector<std::string>{"*"});
  EXPECT_TRUE(o->CorvletFlags.RequireCorvConfig);
  EXPECT_EQ(o->CorvletFlags.CorvConfig, "/state/corvconfig");
  EXPECT_FALSE(o->CorvletFlags.CorvConfigProvided);
  // The serving pair chains to the launcher's CA, and is reused.
  EXPECT_TRUE(CheckCertPair(c.TLSCertFile, c.TLSPrivateKeyFile, certs.CAPublicKeyCertPath()).ok());
  auto mtime = std::filesystem::last_write_time(c.TLSCertFile);
  ASSERT_TRUE(CorvletOptions(s, "/state/corvconfig").ok());
  EXPECT_EQ(std::filesystem::last_write_time(c.TLSCertFile), mtime);
}

// The agent's members as the user's entries name them: one found in the
// embedded configuration, a wrapped span through its member, the network
// plug-in in the embedded runtime options.
TEST(CorvletComponentTest, EntriesReachTheAgentsMembersByTheirNames) {
  base::testing::TempDir tmp("corvlet-entries");
  UnicorvServer s = InStateDirectory(tmp);
  s.ShouldGenerateCerts = false;
  for (const char* e : {"corvlet.MaxPods=50", "corvlet.SyncFrequency.Duration=30s",
                        "corvlet.NetworkPluginName=cni", "corvlet.NodeIP=192.168.99.100"}) {
    ASSERT_TRUE(s.ExtraConfig.Set(e).ok()) << e;
  }
  auto o = CorvletOptions(s, "/state/corvconfig");
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_EQ(o->CorvletConfiguration.MaxPods, 50);
  EXPECT_EQ(o->CorvletConfiguration.SyncFrequency.Duration.nanos, int64_t{30} * 1000 * 1000 * 1000);
  EXPECT_EQ(o->CorvletFlags.ContainerRuntimeOptions.NetworkPluginName, "cni");
  EXPECT_EQ(o->CorvletFlags.NodeIP, "192.168.99.100");
}

// The serving pair names the address the Node advertises: the host
// interface the agent picks, or the node IP given; a pair without the
// current address is made anew, so a verifying client of
// https://<node address>:<port> accepts it.
TEST(CorvletComponentTest, ServingPairNamesTheNodeAddress) {
  base::testing::TempDir tmp("corvlet-component");
  UnicorvServer s = InStateDirectory(tmp);
  CertPaths certs = s.Certs();
  ASSERT_TRUE(GenerateCACert(certs.CAPublicKeyCertPath(), certs.CAPrivateKeyCertPath(), "testCA").ok());
  auto ips = [&](const std::string& path) {
    auto r = CertificateIPs(path);
    return r.ok() ? *r : std::vector<std::string>{};
  };
  auto o = CorvletOptions(s, "/state/corvconfig");
  ASSERT_TRUE(o.ok()) << o.status().message();
  const std::string cert = o->CorvletConfiguration.TLSCertFile;
  EXPECT_THAT(ips(cert), ::testing::Contains("127.0.0.1"));
  if (auto host = machinery::util::net::ChooseHostInterface(); host.ok()) {
    EXPECT_THAT(ips(cert), ::testing::Contains(host->to_string()));
  }
  s.NodeIP = "10.9.8.7";
  ASSERT_TRUE(CorvletOptions(s, "/state/corvconfig").ok());
  EXPECT_THAT(ips(cert), ::testing::Contains("10.9.8.7"));
  EXPECT_TRUE(CheckCertPair(cert, o->CorvletConfiguration.TLSPrivateKeyFile, certs.CAPublicKeyCertPath()).ok());

  // A node address the user's entry spells in capitals is the same address
  // at the next start: the pair it got is kept, not made again.
  ASSERT_TRUE(s.ExtraConfig.Set("corvlet.NodeIP=FD00:0::5").ok());
  ASSERT_TRUE(CorvletOptions(s, "/state/corvconfig").ok());
  EXPECT_THAT(ips(cert), ::testing::Contains("fd00::5"));
  // Written files get a new inode; a pair made within the same second has
  // the same bytes, so those say nothing.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(cert.c_str(), &before), 0);
  ASSERT_TRUE(CorvletOptions(s, "/state/corvconfig").ok());
  ASSERT_EQ(::stat(cert.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// The name the API server's client certificate gives it at the agent is
// the one whose streams take the agent's relay share.
TEST(CorvletComponentTest, TheAPIServersClientNameTakesTheRelayShare) {
  base::testing::TempDir tmp("corvlet-component");
  UnicorvServer s = InStateDirectory(tmp);
  CertPaths certs = s.Certs();
  std::ostringstream out;
  ASSERT_TRUE(GenerateCerts({.paths = certs}, out).ok()) << out.str();
  auto pem = base::ReadFile(APIServerOptions(s, {}).CorvletConfig.CertFile);
  ASSERT_TRUE(pem.ok()) << pem.status().ToString();
  auto cert = base::tls::ParseCertPEM(*pem);
  ASSERT_TRUE(cert.ok()) << cert.status().ToString();
  auto o = CorvletOptions(s, "/state/corvconfig");
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_EQ(o->CorvletFlags.StreamRelayUsers,
            std::vector<std::string>{::unicorv::server::authentication::request::x509::CommonName(cert->get())});
}

// The agent's API rate under the launcher, and the paths one agent owns:
// the standard ones for the default state directory, under any other one;
// the user's entries still win.
TEST(CorvletComponentTest, AgentRateAndPathsOfItsStateDirectory) {
  UnicorvServer standard;
  standard.ShouldGenerateCerts = false;
  standard.UnicorvDirectory = "/var/lib//unicorv/";
  auto d = CorvletOptions(standard, "/var/lib/unicorv/corvconfig");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->CorvletConfiguration.CorvAPIQPS, 50);
  EXPECT_EQ(d->CorvletConfiguration.CorvAPIBurst, 100);
  EXPECT_EQ(d->CorvletConfiguration.RootDirectory, "/var/lib/corvlet");
  EXPECT_EQ(d->CorvletConfiguration.RemoteRuntimeEndpoint, "unix:///var/run/devedaruza.sock");
  EXPECT_EQ(d->CorvletFlags.ContainerRuntimeOptions.DevedaruzaRootDirectory, "/var/lib/devedaruza");
  EXPECT_EQ(d->CorvletFlags.ContainerRuntimeOptions.PodLogsRoot, "/var/log/pods");
  EXPECT_EQ(d->CorvletFlags.ContainerRuntimeOptions.ContainerLogsDir, "/var/log/containers");

  UnicorvServer other;
  other.ShouldGenerateCerts = false;
  other.UnicorvDirectory = "/srv/node2";
  ASSERT_TRUE(other.ExtraConfig.Set("corvlet.ContainerLogsDir=/mine/links").ok());
  ASSERT_TRUE(other.ExtraConfig.Set("corvlet.CorvAPIQPS=7").ok());
  auto o = CorvletOptions(other, "/srv/node2/corvconfig");
  ASSERT_TRUE(o.ok()) << o.status().message();
  const auto& r = o->CorvletFlags.ContainerRuntimeOptions;
  EXPECT_EQ(o->CorvletConfiguration.RootDirectory, "/srv/node2/corvlet");
  EXPECT_EQ(o->CorvletConfiguration.RemoteRuntimeEndpoint, "unix:///srv/node2/devedaruza.sock");
  EXPECT_EQ(r.DevedaruzaRootDirectory, "/srv/node2/devedaruza");
  EXPECT_EQ(r.PodLogsRoot, "/srv/node2/pod-logs");
  EXPECT_EQ(r.ContainerLogsDir, "/mine/links");
  EXPECT_EQ(o->CorvletConfiguration.CorvAPIQPS, 7);
  EXPECT_EQ(o->CorvletConfiguration.CorvAPIBurst, 100);
  EXPECT_EQ(o->CorvletConfiguration.PodManifestPath, "/etc/corvane/manifests") << "host-wide: unchanged";
}

// The launcher's pod range stands in only where no controller assigns the
// Node one: with node range allocation on, the agent starts without a
// range and corvnet takes the Node's assigned podCIDR; the user's own entry
// for the agent still wins.
TEST(CorvletComponentTest, TheLaunchersPodRangeGivesWayToTheNodesAssignedOne) {
  struct Case {
    std::vector<std::string> extra;
    std::string want;
  };
  const Case cases[] = {
      {{}, kLauncherPodCIDR},
      {{"controller-manager.AllocateNodeCIDRs=true", "controller-manager.ClusterCIDR=10.77.0.0/16"}, ""},
      {{"controller-manager.AllocateNodeCIDRs=true", "controller-manager.AllocateNodeCIDRs=false"}, kLauncherPodCIDR},
      {{"controller-manager.AllocateNodeCIDRs=true", "corvlet.PodCIDR=10.9.0.0/24"}, "10.9.0.0/24"},
      {{"corvlet.PodCIDR="}, ""},
      // The controller manager takes names as written: so does this reading.
      {{"controller-manager.allocatenodecidrs=true"}, kLauncherPodCIDR},
      {{"controller-manager.AllocateNodeCIDRs=yes"}, kLauncherPodCIDR},
  };
  for (const auto& c : cases) {
    UnicorvServer s;
    s.ShouldGenerateCerts = false;
    for (const auto& e : c.extra) ASSERT_TRUE(s.ExtraConfig.Set(e).ok()) << e;
    auto o = CorvletOptions(s, "/var/lib/unicorv/corvconfig");
    ASSERT_TRUE(o.ok()) << o.status().message();
    EXPECT_EQ(o->CorvletConfiguration.PodCIDR, c.want) << ::testing::PrintToString(c.extra);
  }
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
