/*
 * Checks the proxy's options and the host preparation without touching the real packet filter. The
 * first test compares the fixed values, then rebuilds the options with entries added. The second
 * puts a shell script in place of iptables and reads back the arguments it recorded.
 */
#include "pkg/unicorv/proxy_component.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::unicorv {
namespace {

TEST(ProxyComponentTest, SingleNodeSettingsThenExtraConfig) {
  UnicorvServer s;
  auto o = ProxyComponentOptions(s, "/state/corvconfig");
  const auto& c = o.Config;
  EXPECT_EQ(c.Mode.Value, "iptables");
  // Durations are compared in nanoseconds: 30 s is 30'000'000'000.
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

  // The entries go into the same `s`, but show only once the options are built again.
  ASSERT_TRUE(s.ExtraConfig.Set("proxy.Mode=userspace").ok());
  ASSERT_TRUE(s.ExtraConfig.Set("proxy.OOMScoreAdj=-500").ok());
  ASSERT_TRUE(s.ExtraConfig.Set("proxy.Host.Iptables=/elsewhere/iptables").ok());
  o = ProxyComponentOptions(s, "/state/corvconfig");
  EXPECT_EQ(o.Config.Mode.Value, "userspace");
  EXPECT_EQ(o.Config.OOMScoreAdj, -500);
  EXPECT_EQ(o.Host.Iptables, "/elsewhere/iptables");
}

// Before the store starts the host is readied with the proxy's host
// settings from the entries; the entries themselves are applied, and their
// lines logged, once, when the component is built.
TEST(ProxyComponentTest, TheHostIsPreparedWithTheEntriesHostPathsAlone) {
  base::testing::TempDir dir;
  const std::string calls = dir.path() + "/calls";
  const std::string tool = dir.path() + "/iptables";
  {
    // The inner scope closes the file before it is run; an open writer could leave text unflushed
    // and make Linux refuse to execute it.
    std::ofstream f(tool);
    // The script logs its arguments, answers --version with success and fails everything else with
    // the message for an absent rule.
    f << "#!/bin/sh\necho \"$@\" >> '" << calls << "'\n"
      << "case \"$1\" in --version) echo 'iptables v1.8.7 (legacy)'; exit 0;; esac\n"
      << "echo 'iptables: Bad rule (does a matching rule exist in that chain?).' >&2\nexit 1\n";
  }
  // A file made by ofstream has no execute bit.
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  UnicorvServer s;
  // Mode is the entry that must be passed over; the lock path keeps the test off the host's own
  // lock.
  for (const std::string& e : std::vector<std::string>{"proxy.Mode=userspace", "proxy.Host.Iptables=" + tool,
                               "proxy.Host.XtablesLock=" + dir.path() + "/xtables.lock"}) {
    ASSERT_TRUE(s.ExtraConfig.Set(e).ok()) << e;
  }
  base::testing::LogCapture log;
  PrepareProxyHost(s);
  EXPECT_FALSE(log.Has("Setting Mode to userspace on proxy.")) << ::testing::PrintToString(log.Lines());
  auto ran = base::ReadFile(calls);
  // The script creates this file on its first call, so a failed read means it never ran.
  ASSERT_TRUE(ran.ok()) << "the iptables of the entries was not used";
  // A filter-table command shows that the work went beyond asking for the version.
  EXPECT_NE(ran->find("-t filter"), std::string::npos) << *ran;
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
