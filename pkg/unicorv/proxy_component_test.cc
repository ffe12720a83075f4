#include "pkg/unicorv/proxy_component.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::unicorv {
namespace {

TEST(ProxyComponentTest, SingleNodeSettingsThenExtraConfig) {
  UnicorvServer s;
  auto o = ProxyComponentOptions(s, "/state/corvconfig");
  const auto& c = o.Config;
  EXPECT_EQ(c.Mode.Value, "iptables");
  EXPECT_EQ(c.IPTables.SyncPeriod.Duration.nanos, 30'000'000'000);
  EXPECT_EQ(c.IPTables.MinSyncPeriod.Duration.nanos, 5'000'000'000);
  EXPECT_EQ(c.IPTables.MasqueradeBit, 14);
  EXPECT_EQ(c.OOMScoreAdj, -999);
  EXPECT_EQ(c.ConfigSyncPeriod.Duration.nanos, 900'000'000'000);
  EXPECT_EQ(c.HealthzBindAddress, "0");
  EXPECT_EQ(c.BindAddress, "0.0.0.0");
  EXPECT_EQ(c.ClientConnection.CorvConfigFile, "/state/corvconfig");
  EXPECT_EQ(c.ClientConnection.QPS, 5);
  EXPECT_EQ(c.ClientConnection.Burst, 10);
  EXPECT_EQ(c.Conntrack, apis::componentconfig::CorvProxyConntrackConfiguration{});  // nothing written
  EXPECT_TRUE(c.MetricsBindAddress.empty());
  EXPECT_EQ(o.Host.ProcSys, "/proc/sys");

  ASSERT_TRUE(s.ExtraConfig.Set("proxy.Mode=userspace").ok());
  ASSERT_TRUE(s.ExtraConfig.Set("proxy.OOMScoreAdj=-500").ok());
  ASSERT_TRUE(s.ExtraConfig.Set("proxy.Host.Iptables=/elsewhere/iptables").ok());
  o = ProxyComponentOptions(s, "/state/corvconfig");
  EXPECT_EQ(o.Config.Mode.Value, "userspace");
  EXPECT_EQ(o.Config.OOMScoreAdj, -500);
  EXPECT_EQ(o.Host.Iptables, "/elsewhere/iptables");
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
