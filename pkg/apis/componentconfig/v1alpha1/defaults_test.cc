/*
 * Checks the defaulting rules and the conversions to and from the internal records. A shared
 * scheme holds both sets of kinds; the helper below pushes a record through Default and then
 * Convert, so a check on the internal result covers both steps. Tests that care only about the
 * rules call a SetObjectDefaults function directly and look at the versioned record. The last test
 * applies no defaults and sends internal records to the versioned form and back. The records are
 * built fresh in each test, so the scheme is the only state they share.
 */
#include "pkg/apis/componentconfig/v1alpha1/defaults.h"

#include <gtest/gtest.h>

#include "machinery/runtime/object.h"
#include "machinery/runtime/scheme.h"
#include "pkg/apis/componentconfig/register.h"
#include "pkg/apis/componentconfig/types.h"
#include "pkg/apis/componentconfig/v1alpha1/register.h"

namespace unicorv::pkg::apis::componentconfig::v1alpha1 {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
namespace runtime = machinery::runtime;
namespace internal = componentconfig;

// Built on the first call and never deleted, so it stays valid until the process ends. Default
// needs the versioned kinds with their rules, Convert needs the kinds on both sides, hence the two
// AddToScheme calls. A failed registration is reported by the expectation but does not stop the
// test, so later failures may only be its consequence.
runtime::Scheme& TestScheme() {
  static runtime::Scheme* s = [] {
    auto* scheme = new runtime::Scheme();
    EXPECT_TRUE(internal::AddToScheme(scheme).ok());
    EXPECT_TRUE(AddToScheme(scheme).ok());
    return scheme;
  }();
  return *s;
}

// Defaults through the scheme, as the option constructors do, then converts.
template <typename Versioned, typename Internal>
Internal DefaultAndConvert(Versioned in, Versioned* defaulted = nullptr) {
  // The record is moved into the object, so from here on the defaulted state lives in obj and not
  // in the parameter.
  runtime::Object obj = runtime::Object::From(std::move(in));
  TestScheme().Default(&obj);
  // Copied out before the conversion, because the internal record can no longer show whether an
  // optional was absent or held a zero.
  if (defaulted != nullptr) *defaulted = *obj.As<Versioned>();
  // The empty target tells Convert which type to produce.
  runtime::Object out = runtime::Object::From(Internal{});
  base::Status st = TestScheme().Convert(obj, &out, nullptr);
  EXPECT_TRUE(st.ok()) << st.message();
  // Returned by value: out owns the record and ends with this function.
  return *out.As<Internal>();
}

// The long list pins each default as the internal record sees it, so changing a default means
// changing its line here too.
TEST(CorvletDefaultsTest, EmptyRecordGetsEveryDefault) {
  CorvletConfiguration v;
  // Both template arguments must be spelled out: braces give nothing to deduce the first from, and
  // the second appears only as the return type. The versioned record after defaulting lands in v
  // for the second pass at the end.
  auto k = DefaultAndConvert<CorvletConfiguration, internal::CorvletConfiguration>({}, &v);
  EXPECT_TRUE(k.Authentication.Anonymous.Enabled);
  EXPECT_FALSE(k.Authentication.Webhook.Enabled);
  EXPECT_EQ(k.Authentication.Webhook.CacheTTL, Span(minutes(2)));
  EXPECT_EQ(k.Authorization.Mode, "AlwaysAllow");
  EXPECT_EQ(k.Authorization.Webhook.CacheAuthorizedTTL, Span(minutes(5)));
  EXPECT_EQ(k.Authorization.Webhook.CacheUnauthorizedTTL, Span(seconds(30)));
  EXPECT_EQ(k.Authentication.X509.ClientCAFile, "");
  EXPECT_EQ(k.SyncFrequency, Span(minutes(1)));
  EXPECT_EQ(k.FileCheckFrequency, Span(seconds(20)));
  EXPECT_EQ(k.HTTPCheckFrequency, Span(seconds(20)));
  EXPECT_TRUE(k.EnableServer);
  EXPECT_EQ(k.Address, "0.0.0.0");
  EXPECT_EQ(k.Port, 10250);
  EXPECT_EQ(k.ReadOnlyPort, 10255);
  EXPECT_EQ(k.CertDirectory, "/var/run/corvane");
  EXPECT_EQ(k.RootDirectory, "/var/lib/corvlet");
  EXPECT_EQ(k.SeccompProfileRoot, "/var/lib/corvlet/seccomp");
  EXPECT_FALSE(k.AllowPrivileged);
  EXPECT_EQ(k.HostNetworkSources, std::vector<std::string>{"*"});
  EXPECT_EQ(k.HostPIDSources, std::vector<std::string>{"*"});
  EXPECT_EQ(k.HostIPCSources, std::vector<std::string>{"*"});
  EXPECT_EQ(k.RegistryPullQPS, 5);
  EXPECT_EQ(k.RegistryBurst, 10);
  EXPECT_EQ(k.EventRecordQPS, 5);
  EXPECT_EQ(k.EventBurst, 10);
  EXPECT_TRUE(k.EnableDebuggingHandlers);
  // A zero span here is the expected result, just as an empty text is for ClientCAFile and
  // LockFilePath.
  EXPECT_EQ(k.MinimumGCAge, Duration{});
  EXPECT_EQ(k.MaxPerPodContainerCount, 1);
  EXPECT_EQ(k.MaxContainerCount, -1);
  EXPECT_EQ(k.CAdvisorPort, 4194);
  EXPECT_EQ(k.HealthzPort, 10248);
  EXPECT_EQ(k.HealthzBindAddress, "127.0.0.1");
  EXPECT_EQ(k.OOMScoreAdj, -999);
  EXPECT_TRUE(k.RegisterNode);
  EXPECT_EQ(k.MasterServiceNamespace, "default");
  EXPECT_EQ(k.StreamingConnectionIdleTimeout, Span(hours(4)));
  EXPECT_EQ(k.NodeStatusUpdateFrequency, Span(seconds(10)));
  EXPECT_EQ(k.ImageMinimumGCAge, Span(minutes(2)));
  EXPECT_EQ(k.ImageGCHighThresholdPercent, 85);
  EXPECT_EQ(k.ImageGCLowThresholdPercent, 80);
  EXPECT_EQ(k.VolumeStatsAggPeriod, Span(minutes(1)));
  EXPECT_EQ(k.VolumePluginDir, "/usr/libexec/corvane/corvlet-plugins/volume/exec/");
  EXPECT_EQ(k.CloudProvider, "auto-detect");
  EXPECT_TRUE(k.CgroupsPerQOS);
  EXPECT_EQ(k.CgroupDriver, "cgroupfs");
  EXPECT_EQ(k.ContainerRuntime, "docker");
  EXPECT_EQ(k.RemoteRuntimeEndpoint, "unix:///var/run/devedaruza.sock");
  EXPECT_EQ(k.RuntimeRequestTimeout, Span(minutes(2)));
  // The versioned field is an optional text, the internal one a plain text, so absent and empty
  // look the same on this side.
  EXPECT_EQ(k.LockFilePath, "");
  EXPECT_EQ(k.HairpinMode, "promiscuous-bridge");
  EXPECT_EQ(k.MaxPods, 110);
  EXPECT_EQ(k.ResolverConfig, "/etc/resolv.conf");
  EXPECT_TRUE(k.CPUCFSQuota);
  EXPECT_FALSE(k.Containerized);
  EXPECT_EQ(k.MaxOpenFiles, 1000000);
  EXPECT_TRUE(k.RegisterSchedulable);
  EXPECT_EQ(k.ContentType, "application/vnd.corvane.protobuf");
  EXPECT_EQ(k.CorvAPIQPS, 5);
  EXPECT_EQ(k.CorvAPIBurst, 10);
  EXPECT_TRUE(k.SerializeImagePulls);
  EXPECT_EQ(k.OutOfDiskTransitionFrequency, Span(minutes(5)));
  EXPECT_EQ(k.NonMasqueradeCIDR, "10.0.0.0/8");
  EXPECT_EQ(k.EvictionHard, "memory.available<100Mi,nodefs.available<10%,nodefs.inodesFree<5%");
  EXPECT_EQ(k.EvictionPressureTransitionPeriod, Span(minutes(5)));
  EXPECT_FALSE(k.ExperimentalKernelMemcgNotification);
  EXPECT_TRUE(k.EnableControllerAttachDetach);
  EXPECT_TRUE(k.MakeIPTablesUtilChains);
  EXPECT_EQ(k.IPTablesMasqueradeBit, 14);
  EXPECT_EQ(k.IPTablesDropBit, 15);
  EXPECT_EQ(k.EnforceNodeAllocatable, std::vector<std::string>{"pods"});
  EXPECT_TRUE(k.SystemReserved.empty());
  // Fields that are never defaulted keep their zero values.
  EXPECT_EQ(k.PodManifestPath, "");
  EXPECT_EQ(k.LowDiskSpaceThresholdMB, 0);
  EXPECT_TRUE(k.ClusterDNS.empty());
  EXPECT_FALSE(k.ExitOnLockContention);

  // The second pass runs on a copy, so v stays as the reference to compare with.
  CorvletConfiguration again = v;
  SetObjectDefaults_CorvletConfiguration(&again);
  EXPECT_EQ(again, v);  // defaulting is idempotent
}

// The optionals are given false, 0 or an empty value, which a rule testing for zero instead of
// absence would overwrite. The plain fields get non-zero values, since their zero already means
// unset.
TEST(CorvletDefaultsTest, PresentValuesStay) {
  CorvletConfiguration v;
  v.EnableServer = false;
  v.MaxContainerCount = 0;
  v.OOMScoreAdj = 0;
  v.ReadOnlyPort = 0;  // 0 turns the read-only server off and must survive
  // An optional that holds an empty list is present. HostPIDSources is left absent for contrast
  // and still receives "*" below.
  v.HostNetworkSources = std::vector<std::string>{};
  v.EvictionHard = "";
  v.RootDirectory = "/srv/agent";
  // Only a zero span counts as unset, so even a negative one passes through unchanged.
  v.SyncFrequency = Span(seconds(-5));
  v.Authentication.Anonymous.Enabled = false;
  auto k = DefaultAndConvert<CorvletConfiguration, internal::CorvletConfiguration>(v);
  EXPECT_FALSE(k.EnableServer);
  EXPECT_EQ(k.MaxContainerCount, 0);
  EXPECT_EQ(k.OOMScoreAdj, 0);
  EXPECT_EQ(k.ReadOnlyPort, 0);
  EXPECT_TRUE(k.HostNetworkSources.empty());
  EXPECT_EQ(k.HostPIDSources, std::vector<std::string>{"*"});
  EXPECT_EQ(k.EvictionHard, "");
  // The seccomp default is a fixed path: it does not follow the RootDirectory of "/srv/agent" set
  // above.
  EXPECT_EQ(k.SeccompProfileRoot, "/var/lib/corvlet/seccomp");
  EXPECT_EQ(k.SyncFrequency, Span(seconds(-5)));
  EXPECT_FALSE(k.Authentication.Anonymous.Enabled);

  // Port is a plain integer, so an explicit 0 cannot be told from an unset field and becomes
  // 10250, while the optional ReadOnlyPort above keeps its 0.
  CorvletConfiguration port0;
  port0.Port = 0;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_EQ((DefaultAndConvert<CorvletConfiguration, internal::CorvletConfiguration>(port0).Port), 10250);
}

TEST(ProxyDefaultsTest, EmptyRecordGetsEveryDefault) {
  CorvProxyConfiguration v;
  auto p = DefaultAndConvert<CorvProxyConfiguration, internal::CorvProxyConfiguration>({}, &v);
  EXPECT_EQ(p.BindAddress, "0.0.0.0");
  EXPECT_EQ(p.HealthzBindAddress, "0.0.0.0:10256");
  EXPECT_EQ(p.MetricsBindAddress, "127.0.0.1:10249");
  EXPECT_EQ(p.Conntrack.MaxPerCore, 32768);
  EXPECT_EQ(p.Conntrack.Min, 131072);
  EXPECT_EQ(p.IPTables.MasqueradeBit, 14);
  EXPECT_EQ(p.OOMScoreAdj, -999);
  EXPECT_EQ(p.ResourceContainer, "/corv-proxy");
  EXPECT_EQ(p.IPTables.SyncPeriod, Span(seconds(30)));
  EXPECT_EQ(p.IPTables.MinSyncPeriod, Duration{});
  EXPECT_EQ(p.UDPIdleTimeout, Span(milliseconds(250)));
  EXPECT_EQ(p.Conntrack.TCPEstablishedTimeout, Span(hours(24)));
  EXPECT_EQ(p.Conntrack.TCPCloseWaitTimeout, Span(hours(1)));
  EXPECT_EQ(p.ConfigSyncPeriod, Span(minutes(15)));
  EXPECT_EQ(p.ClientConnection.ContentType, "application/vnd.corvane.protobuf");
  EXPECT_EQ(p.ClientConnection.QPS, 5.0f);
  EXPECT_EQ(p.ClientConnection.Burst, 10);
  // The addresses now carry ports, so a second pass also shows that no second port is appended.
  CorvProxyConfiguration again = v;
  SetObjectDefaults_CorvProxyConfiguration(&again);
  EXPECT_EQ(again, v);
}

// Rows one to three are texts without a colon and simply gain the port. The fourth already names
// port 9000 and keeps it in both fields. The last two are bare IPv6 addresses, which need brackets
// first, as in "::1" to "[::1]:10256"; otherwise the port would read as part of the address.
TEST(ProxyDefaultsTest, BindAddressesGetTheirPort) {
  struct Case {
    std::string in, healthz, metrics;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:10256", "127.0.0.1:10249"},
      {"0", "0:10256", "0:10249"},
      {"node.local", "node.local:10256", "node.local:10249"},
      {"[::1]:9000", "[::1]:9000", "[::1]:9000"},
      {"::1", "[::1]:10256", "[::1]:10249"},
      {"fe80::2", "[fe80::2]:10256", "[fe80::2]:10249"},
  };
  for (const auto& c : cases) {
    CorvProxyConfiguration v;
    // One input goes into both fields, so each row checks the two default ports together.
    v.HealthzBindAddress = v.MetricsBindAddress = c.in;
    SetObjectDefaults_CorvProxyConfiguration(&v);
    // The input is added to the message because the loop would otherwise not show which row
    // failed.
    EXPECT_EQ(v.HealthzBindAddress, c.healthz) << c.in;
    EXPECT_EQ(v.MetricsBindAddress, c.metrics) << c.in;
  }
}

TEST(ProxyDefaultsTest, ExplicitValuesStay) {
  CorvProxyConfiguration v;
  // With a total limit given, the per-core limit stays absent and Min stays 0, instead of the
  // 32768 and 131072 an empty record gets.
  v.Conntrack.Max = 100000;
  v.OOMScoreAdj = 0;
  // A negative rate is not zero, so it must not be replaced by 5.
  v.ClientConnection.QPS = -1;
  SetObjectDefaults_CorvProxyConfiguration(&v);
  EXPECT_FALSE(v.Conntrack.MaxPerCore.has_value());
  EXPECT_EQ(v.Conntrack.Min, 0);
  EXPECT_EQ(v.OOMScoreAdj, 0);
  EXPECT_EQ(v.ClientConnection.QPS, -1.0f);

  // A per-core limit of 0 leaves the kernel's limit alone; it must survive.
  CorvProxyConfiguration off;
  // Unlike Max above, a present per-core 0 does not hold back the default of Min, which still
  // becomes 131072.
  off.Conntrack.MaxPerCore = 0;
  auto p = DefaultAndConvert<CorvProxyConfiguration, internal::CorvProxyConfiguration>(off);
  EXPECT_EQ(p.Conntrack.MaxPerCore, 0);
  EXPECT_EQ(p.Conntrack.Min, 131072);
}

TEST(SchedulerDefaultsTest, EmptyRecordGetsEveryDefault) {
  CorvSchedulerConfiguration v;
  auto s = DefaultAndConvert<CorvSchedulerConfiguration, internal::CorvSchedulerConfiguration>({}, &v);
  EXPECT_EQ(s.Port, 10251);
  EXPECT_EQ(s.Address, "0.0.0.0");
  EXPECT_EQ(s.AlgorithmProvider, "DefaultProvider");
  EXPECT_EQ(s.ContentType, "application/vnd.corvane.protobuf");
  EXPECT_EQ(s.CorvAPIQPS, 50.0f);
  EXPECT_EQ(s.CorvAPIBurst, 100);
  EXPECT_EQ(s.SchedulerName, "default-scheduler");
  EXPECT_EQ(s.HardPodAffinitySymmetricWeight, 1);
  // The three literals join into one comma-separated text without spaces.
  EXPECT_EQ(s.FailureDomains,
            "corvane.internal/hostname,failure-domain.beta.corvane.internal/zone,"
            "failure-domain.beta.corvane.internal/region");
  EXPECT_EQ(s.LockObjectNamespace, "corv-system");
  EXPECT_EQ(s.LockObjectName, "corv-scheduler");
  EXPECT_EQ(s.PolicyConfigMapNamespace, "corv-system");
  EXPECT_EQ(s.LeaderElection.LeaseDuration, Span(seconds(15)));
  EXPECT_EQ(s.LeaderElection.RenewDeadline, Span(seconds(10)));
  EXPECT_EQ(s.LeaderElection.RetryPeriod, Span(seconds(2)));
  EXPECT_EQ(s.LeaderElection.ResourceLock, "endpoints");
  EXPECT_FALSE(s.LeaderElection.LeaderElect);
  // No rule fills LeaderElect: it is still absent after defaulting, and the false seen one line
  // earlier comes from the conversion.
  EXPECT_FALSE(v.LeaderElection.LeaderElect.has_value());
  EXPECT_FALSE(s.EnableProfiling);
  CorvSchedulerConfiguration keep;
  // A rate below one guards against a zero test made on a whole number, where 0.5 would turn into
  // 0 and be replaced by 50.
  keep.CorvAPIQPS = 0.5f;
  SetObjectDefaults_CorvSchedulerConfiguration(&keep);
  EXPECT_EQ(keep.CorvAPIQPS, 0.5f);
}

TEST(ConversionTest, InternalRecordsRoundTrip) {
  // The chosen fields cover the places where the two forms differ, such as a plain bool, integer,
  // list or text against an optional one, along with maps, taints and nested records.
  internal::CorvletConfiguration k;
  k.TypeMeta.Kind = "CorvletConfiguration";
  k.EnableServer = true;
  k.ReadOnlyPort = 0;
  k.HostPIDSources = {"file"};
  k.LockFilePath = "/run/lock";
  k.SystemReserved = {{"cpu", "1"}};
  k.RegisterWithTaints = {{"k", "v", "NoSchedule", {}}};
  k.Authentication.Webhook.Enabled = true;
  k.SyncFrequency = Span(seconds(3));
  internal::CorvProxyConfiguration p;
  p.Conntrack.MaxPerCore = 7;
  p.Mode.Value = "iptables";
  p.IPTables.MasqueradeBit = 3;
  internal::CorvSchedulerConfiguration s;
  s.Port = 1234;
  s.LeaderElection.LeaderElect = true;
  s.EnableProfiling = true;

  // The second argument only selects the versioned type for the middle step. Since back starts
  // empty, whatever it holds at the end has travelled through mid. The middle object is returned
  // so that callers can inspect the versioned form.
  auto round = [](auto in, auto versioned) {
    runtime::Object src = runtime::Object::From(in), mid = runtime::Object::From(std::move(versioned)),
                    back = runtime::Object::From(decltype(in){});
    base::Status st = TestScheme().Convert(src, &mid, nullptr);
    EXPECT_TRUE(st.ok()) << st.message();
    st = TestScheme().Convert(mid, &back, nullptr);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(*back.template As<decltype(in)>(), in);
    return mid;
  };
  // No defaults ran on the way, so the value checked next was put there by the conversion alone.
  auto mk = round(k, CorvletConfiguration{});
  EXPECT_EQ(mk.As<CorvletConfiguration>()->ReadOnlyPort, 0);  // present, not absent
  auto mp = round(p, CorvProxyConfiguration{});
  EXPECT_EQ(mp.As<CorvProxyConfiguration>()->Conntrack.MaxPerCore, 7);
  round(s, CorvSchedulerConfiguration{});
}

}  // namespace
}  // namespace unicorv::pkg::apis::componentconfig::v1alpha1
