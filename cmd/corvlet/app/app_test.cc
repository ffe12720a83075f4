#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <tuple>

#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/http/test_util.h"
#include "base/testing/held_port.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "client/rest/http_client.h"
#include "client/tools/clientcmd/config.h"
#include "client/tools/clientcmd/loader.h"
#include "client/tools/record/event.h"
#include "cmd/corvlet/app/client_cert.h"
#include "cmd/corvlet/app/host_mounts.h"
#include "cmd/corvlet/app/run_steps.h"
#include "cmd/corvlet/app/server.h"
#include "pkg/corvlet/devedaruza/service_options.h"
#include "pkg/credentialprovider/config.h"
#include "pkg/util/bandwidth/shaper.h"
#include "pkg/util/mount/nsenter_mount.h"

namespace unicorv::cmd::corvlet::app {
namespace {

namespace fs = std::filesystem;

using base::testing::TempDir;

TEST(CorvletOptions, Defaults) {
  options::CorvletServer a = options::NewCorvletServer(), b = options::NewCorvletServer();
  EXPECT_EQ(a, b);
  const auto& c = a.CorvletConfiguration;
  EXPECT_EQ(c.Port, 10250);
  EXPECT_EQ(c.ReadOnlyPort, 10255);
  EXPECT_EQ(c.Address, "0.0.0.0");
  EXPECT_EQ(c.HealthzPort, 10248);
  EXPECT_EQ(c.HealthzBindAddress, "127.0.0.1");
  EXPECT_EQ(c.CertDirectory, "/var/run/corvane");
  EXPECT_EQ(c.RootDirectory, "/var/lib/corvlet");
  EXPECT_TRUE(c.Authentication.Anonymous.Enabled);
  EXPECT_EQ(c.Authorization.Mode, "AlwaysAllow");
  EXPECT_EQ(c.FileCheckFrequency.Duration.nanos, 20'000'000'000);
  EXPECT_EQ(c.MaxPods, 110);
  EXPECT_EQ(a.CorvletFlags.CorvConfig, "/var/lib/corvlet/corvconfig");
  EXPECT_FALSE(a.CorvletFlags.CorvConfigProvided);
  // What reaches the runtime shim by default: its own defaults.
  const auto& rt = a.CorvletFlags.ContainerRuntimeOptions;
  EXPECT_EQ(rt.DockerEndpoint, "unix:///var/run/docker.sock");
  EXPECT_EQ(rt.PodSandboxImage, pkg::corvlet::devedaruza::kDefaultSandboxImage);
  EXPECT_EQ(rt.DevedaruzaRootDirectory, "/var/lib/devedaruza");
  EXPECT_EQ(rt.DockerExecHandlerName, "native");
  EXPECT_FALSE(rt.DockerDisableSharedPID);
  EXPECT_EQ(rt.NetworkPluginName, "");
  EXPECT_EQ(rt.NetworkPluginMTU, 0);
  EXPECT_EQ(rt.NetworkPluginDir, "");
  EXPECT_EQ(rt.CNIConfDir, "");
  EXPECT_EQ(rt.CNIBinDir, "");
  EXPECT_EQ(rt.ImagePullProgressDeadline.Duration.nanos, 60'000'000'000);
  EXPECT_EQ(c.RuntimeRequestTimeout.Duration.nanos, 120'000'000'000);
  // The node's own packet filter keeps the marking chains (bits 14 and 15).
  EXPECT_TRUE(c.MakeIPTablesUtilChains);
  EXPECT_EQ(c.IPTablesMasqueradeBit, 14);
  EXPECT_EQ(c.IPTablesDropBit, 15);
  EXPECT_EQ(a.CorvletFlags.IPTables.Iptables, "iptables");
  EXPECT_EQ(a.CorvletFlags.IPTables.XtablesLock, "/run/xtables.lock");
  EXPECT_EQ(a.CorvletFlags.IPTables.Netns, "");
}

// The allocatable thresholds come first, unless node allocatable ignores
// the thresholds; the kernel's memory notification follows its setting.
// Counts the requests that reach it and answers 200.
struct CountingTransport final : client::rest::HTTPClient {
  int calls = 0;
  base::Result<client::rest::HTTPResponse> Do(const client::rest::HTTPRequest&) override {
    ++calls;
    return client::rest::HTTPResponse{.status = 200};
  }
};

TEST(CorvletNodeName, OverrideTrimmedAndLowerCased) {
  options::CorvletServer s;
  for (auto [given, want] : {std::pair{"  Node-1 ", "node-1"}, std::pair{"\tNODE2\n", "node2"}}) {
    s.CorvletFlags.HostnameOverride = given;
    auto name = GetNodeName(s);
    ASSERT_TRUE(name.ok()) << name.status().message();
    EXPECT_EQ(*name, want);
  }
  s.CorvletFlags.HostnameOverride = "   ";
  EXPECT_FALSE(GetNodeName(s).ok());
}

TEST(CorvletAPIClientConfig, FirstServerWithoutCredentialsAndFaultInjection) {
  TempDir dir;
  options::CorvletServer s;
  s.CorvletFlags.APIServerList = {"https://127.0.0.1:1", "https://127.0.0.1:2"};
  s.CorvletFlags.CorvConfig = dir.File("no-such-corvconfig");  // the default path, not set explicitly
  base::testing::LogCapture log;
  auto c = CreateAPIServerClientConfig(s);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->Host, "https://127.0.0.1:1");
  EXPECT_TRUE(c->CertFile.empty() && c->BearerToken.empty() && c->CAFile.empty());
  // The missing file at the default path was looked for, and said so.
  auto lines = log.Lines();
  EXPECT_TRUE(log.Has("Multiple api servers specified.  Picking first one"));
  std::string warning = "Could not load corvconfig file " + s.CorvletFlags.CorvConfig + ": ";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with(warning) && l.ends_with(". Using default client config instead.");
  })) << lines.size() << " lines, none the fallback warning";
  EXPECT_FALSE(c->WrapTransport) << "no fault injection without a chance";
  // The agent's content type and rate limits go on top of where and how.
  s.CorvletConfiguration.ContentType = "application/json";
  s.CorvletConfiguration.CorvAPIQPS = 7;
  s.CorvletConfiguration.CorvAPIBurst = 11;
  auto plain = CreateClientConfig(s);
  ASSERT_TRUE(plain.ok()) << plain.status().ToString();
  EXPECT_EQ(plain->Host, "https://127.0.0.1:1");
  EXPECT_NE(plain->ContentType, "application/json");
  c = CreateAPIServerClientConfig(s);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->ContentType, "application/json");
  EXPECT_EQ(c->QPS, 7.0f);
  EXPECT_EQ(c->Burst, 11);

  // Certain failure: the request never reaches the transport underneath, and
  // each wrapped transport has a generator of its own.
  for (double chance : {1.0, -0.5}) {
    s.CorvletFlags.ChaosChance = chance;
    c = CreateAPIServerClientConfig(s);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    ASSERT_TRUE(c->WrapTransport) << chance;
    auto inner = std::make_shared<CountingTransport>();
    auto wrapped = c->WrapTransport(inner);
    auto r = wrapped->Do({.method = "GET", .url = "https://127.0.0.1:1/api"});
    if (chance > 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.status().message().find("connection reset by peer"), std::string::npos) << r.status().ToString();
      EXPECT_EQ(inner->calls, 0);
    } else {
      // A negative chance installs the wrapper, which then never fires.
      ASSERT_TRUE(r.ok()) << r.status().ToString();
      EXPECT_EQ(inner->calls, 1);
    }
  }
  s.CorvletFlags.APIServerList.clear();
  EXPECT_EQ(CreateAPIServerClientConfig(s).status().message(), "no api servers specified");
}

// The file at the default path is read when it is there: its credentials,
// with the first API server in place of the file's server.
TEST(CorvletAPIClientConfig, DefaultPathFileReadWhenNotSetExplicitly) {
  TempDir dir;
  options::CorvletServer s;
  s.CorvletFlags.APIServerList = {"https://127.0.0.1:1"};
  s.CorvletFlags.CorvConfig = dir.Write(
      "corvconfig",
      "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
      "clusters: [{name: k, cluster: {server: \"https://file:6443\"}}]\nusers: [{name: u, user: {token: t}}]\n");
  for (bool provided : {false, true}) {
    s.CorvletFlags.CorvConfigProvided = provided;
    auto c = CreateAPIServerClientConfig(s);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    EXPECT_EQ(c->Host, "https://127.0.0.1:1") << provided;
    EXPECT_EQ(c->BearerToken, "t") << provided;
  }
  // A required file is taken as it is: its own server, not the list's.
  s.CorvletFlags.RequireCorvConfig = true;
  auto c = CreateAPIServerClientConfig(s);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->Host, "https://file:6443");
  EXPECT_EQ(c->BearerToken, "t");
}

TEST(CorvletNetworkPluginDirs, EachItsOwnElseThePluginDirectory) {
  struct Case {
    const char *plugin, *conf, *bin, *want_conf, *want_bin;
  };
  for (const Case& c : {Case{"", "", "", "", ""}, Case{"/p", "", "", "/p", "/p"}, Case{"/p", "/c", "", "/c", "/p"},
                        Case{"/p", "", "/b", "/p", "/b"}, Case{"", "/c", "/b", "/c", "/b"}}) {
    options::ContainerRuntimeOptions r;
    r.NetworkPluginDir = c.plugin;
    r.CNIConfDir = c.conf;
    r.CNIBinDir = c.bin;
    EXPECT_EQ(NetworkPluginDirs(r), (std::pair<std::string, std::string>{c.want_conf, c.want_bin}))
        << c.plugin << " " << c.conf << " " << c.bin;
  }
}

TEST(CorvletEvictionConfig, AllocatableThresholdsAndNotification) {
  auto s = options::NewCorvletServer();
  auto& c = s.CorvletConfiguration;
  c.EnforceNodeAllocatable = {"pods"};
  auto signals = [&] {
    std::vector<std::string> out;
    auto e = EvictionConfig(c);
    EXPECT_TRUE(e.ok()) << e.status().message();
    if (e.ok()) {
      for (const auto& t : e->Thresholds) out.push_back(t.signal);
    }
    return out;
  };
  EXPECT_EQ(signals(), (std::vector<std::string>{"allocatableMemory.available", "allocatableNodeFs.available",
                                                 "memory.available", "nodefs.available", "nodefs.inodesFree"}));
  c.ExperimentalNodeAllocatableIgnoreEvictionThreshold = true;
  EXPECT_EQ(signals(), (std::vector<std::string>{"memory.available", "nodefs.available", "nodefs.inodesFree"}));
  EXPECT_FALSE(EvictionConfig(c)->KernelMemcgNotification);
  c.ExperimentalKernelMemcgNotification = true;
  EXPECT_TRUE(EvictionConfig(c)->KernelMemcgNotification);
  // Set empty, the hard thresholds are off; a zero transition period holds
  // no pressure condition past its cause.
  c.EvictionHard = "";
  c.EvictionPressureTransitionPeriod = {};
  EXPECT_EQ(signals(), std::vector<std::string>{});
  EXPECT_EQ(EvictionConfig(c)->PressureTransitionPeriod, std::chrono::nanoseconds(0));
}

TEST(CorvletBuildAuth, RefusalsTable) {
  struct Case {
    const char* what;
    std::function<void(componentconfig::CorvletConfiguration&)> set;
    std::string error;
  } cases[] = {
      {"webhook authz without client", [](auto& c) { c.Authorization.Mode = "Webhook"; },
       "no client provided, cannot use webhook authorization"},
      {"webhook authn first",
       [](auto& c) {
         c.Authorization.Mode = "Webhook";
         c.Authentication.Webhook.Enabled = true;
       },
       "no client provided, cannot use webhook authentication"},
      {"mode case matters", [](auto& c) { c.Authorization.Mode = "alwaysallow"; }, "Unknown authorization mode alwaysallow"},
      {"no mode", [](auto& c) { c.Authorization.Mode = ""; }, "No authorization mode specified"},
      {"no method", [](auto& c) { c.Authentication.Anonymous.Enabled = false; }, "No authentication method configured"},
      {"defaults", [](auto&) {}, ""},
  };
  for (const auto& c : cases) {
    auto cfg = options::NewCorvletServer().CorvletConfiguration;
    c.set(cfg);
    auto got = BuildAuth("node1", nullptr, cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.status().message(), c.error) << c.what;
    }
  }
}

TEST(CorvletValidateConfig, Table) {
  struct Case {
    std::function<void(componentconfig::CorvletConfiguration&)> set;
    std::string error;
  } cases[] = {
      {[](auto& c) { c.EnforceNodeAllocatable = {"pods", "bogus"}; },
       "invalid option \"bogus\" specified for EnforceNodeAllocatable setting. Valid options are \"pods\", "
       "\"system-reserved\" or \"corv-reserved\""},
      {[](auto& c) {
         c.CgroupsPerQOS = false;
         c.EnforceNodeAllocatable = {};
       },
       ""},
      {[](auto& c) { c.CgroupsPerQOS = false; },
       "Node Allocatable enforcement is not supported unless Cgroups Per QOS feature is turned on"},
      {[](auto& c) { c.SystemCgroups = "/system"; },
       "invalid configuration: system container was specified and cgroup root was not specified"},
  };
  for (const auto& c : cases) {
    auto s = options::NewCorvletServer();
    c.set(s.CorvletConfiguration);
    base::Status st = ValidateConfig(s);
    EXPECT_EQ(st.message(), c.error);
  }
}

TEST(CorvletReservation, Table) {
  struct Case {
    std::map<std::string, std::string> in;
    std::string error;  // empty: parsed
    std::map<std::string, std::string> want;
  } cases[] = {
      {{}, "", {}},
      {{{"cpu", "500m"}, {"memory", "1Gi"}}, "", {{"cpu", "500m"}, {"memory", "1Gi"}}},
      {{{"storage", "10Gi"}}, "", {{"storage.corvane.internal/scratch", "10Gi"}}},
      {{{"memory", "-1Gi"}}, "cannot be negative", {}},
      {{{"gpu", "1"}}, "cannot reserve", {}},
      {{{"memory", "lots"}}, "quantit", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseReservation(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    // An empty table is no list at all, not an empty one.
    ASSERT_EQ(got->has_value(), !c.in.empty());
    std::map<std::string, std::string> seen;
    if (*got) {
      for (const auto& [k, v] : **got) seen[k] = v.String();
    }
    EXPECT_EQ(seen, c.want);
  }
}

// A cgroup tree of the test's own: every controller the manager needs at a
// mount point under `d`, named by a mount table and a self-cgroup file
// that the settings point at, and no swap.
void FakeCgroupTree(const TempDir& d, options::CorvletFlags& f) {
  std::string mounts;
  int id = 40;
  for (const char* c : {"cpu,cpuacct", "cpuset", "memory"}) {
    fs::create_directories(d.path() + "/cg/" + c);
    mounts += fmt::format("{} 30 0:{} / {}/cg/{} rw - cgroup cgroup rw,{}\n", id, id, d.path(), c, c);
    ++id;
  }
  f.CgroupMountinfoFile = d.Write("mountinfo", mounts);
  f.CgroupSelfFile = d.Write("self-cgroup", "3:cpu,cpuacct:/\n2:cpuset:/\n1:memory:/\n");
  f.SwapsFile = d.Write("swaps", "Filename\tType\tSize\tUsed\tPriority\n");
}

// Every runtime that runs processes has its container manager, with the
// QoS hierarchy under the pods cgroup; the in-memory engine and a node
// without pods have none.
TEST(CorvletContainerManager, BuiltForEveryRuntimeThatRunsProcesses) {
  TempDir d("corvlet-app");
  struct Case {
    const char *runtime, *endpoint;
    bool built;
  } cases[] = {
      {"docker", "unix:///nonexistent/docker.sock", true},
      {"docker", "fake://", false},
      {"rkt", "fake://", true},
      {"remote", "fake://", true},
      {"none", "unix:///nonexistent/docker.sock", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} on {}", c.runtime, c.endpoint));
    auto s = options::NewCorvletServer();
    FakeCgroupTree(d, s.CorvletFlags);
    s.CorvletFlags.ContainerRuntimeOptions.DockerEndpoint = c.endpoint;
    s.CorvletConfiguration.ContainerRuntime = c.runtime;
    s.CorvletConfiguration.RootDirectory = d.path();
    auto m = NewContainerManager(s.CorvletConfiguration, s.CorvletFlags, nullptr);
    ASSERT_TRUE(m.ok()) << m.status().message();
    ASSERT_EQ(*m != nullptr, c.built);
    if (!c.built) continue;
    EXPECT_EQ((*m)->CgroupRoot(), "/corvpods");
    EXPECT_EQ((*m)->GetNodeConfig().ContainerRuntime, c.runtime);
    EXPECT_TRUE((*m)->GetCapacity().contains("memory"));
  }
}

TEST(CorvletInitializeTLS, GeneratesOnceAndChecksTheClientCA) {
  TempDir d("corvlet-app");
  auto s = options::NewCorvletServer();
  s.CorvletConfiguration.CertDirectory = d.path() + "/certs";
  s.CorvletFlags.HostnameOverride = "node1";
  auto first = InitializeTLS(s);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->cert_file, d.path() + "/certs/corvlet.crt");
  std::string pem;
  std::getline(std::ifstream(first->cert_file), pem, '\0');
  auto again = options::NewCorvletServer();
  again.CorvletConfiguration.CertDirectory = s.CorvletConfiguration.CertDirectory;
  ASSERT_TRUE(InitializeTLS(again).ok());
  std::string pem2;
  std::getline(std::ifstream(first->cert_file), pem2, '\0');
  EXPECT_EQ(pem, pem2);  // kept, not made anew
  fs::remove(first->key_file);
  auto half = options::NewCorvletServer();
  half.CorvletConfiguration.CertDirectory = s.CorvletConfiguration.CertDirectory;
  auto pair = InitializeTLS(half);
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.status().message(),
            "error reading " + first->key_file + ", certificate and key must be supplied as a pair");
  // A configured certificate alone is the operator's: passed on as it is,
  // nothing derived or made in the certificate directory.
  auto own = options::NewCorvletServer();
  own.CorvletConfiguration.CertDirectory = d.path() + "/own-certs";
  own.CorvletConfiguration.TLSCertFile = d.path() + "/operator.crt";
  auto passed = InitializeTLS(own);
  ASSERT_TRUE(passed.ok()) << passed.status().message();
  EXPECT_EQ(passed->cert_file, d.path() + "/operator.crt");
  EXPECT_EQ(passed->key_file, "");
  EXPECT_EQ(own.CorvletConfiguration.TLSPrivateKeyFile, "");
  EXPECT_FALSE(fs::exists(d.path() + "/own-certs"));
  auto ca = options::NewCorvletServer();
  ca.CorvletConfiguration.TLSCertFile = first->cert_file;
  ca.CorvletConfiguration.Authentication.X509.ClientCAFile = d.path() + "/missing.crt";
  auto got = InitializeTLS(ca);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.status().message().starts_with("unable to load client CA file " + d.path() + "/missing.crt"))
      << got.status().message();
}

TEST(CorvletRun, FailuresReturnToTheCaller) {
  auto s = options::NewCorvletServer();
  s.CorvletConfiguration.ExitOnLockContention = true;
  EXPECT_EQ(app::Run(s, {}).message(),
            "failed to run Corvlet: cannot exit on lock file contention: no lock file specified");
  TempDir d("corvlet-app");
  auto r = options::NewCorvletServer();
  r.CorvletFlags.RequireCorvConfig = true;
  r.CorvletFlags.CorvConfig = d.path() + "/absent";
  base::Status st = app::Run(r, {});
  EXPECT_TRUE(st.message().starts_with("failed to run Corvlet: invalid corvconfig")) << st.message();
}

// A stand-alone agent (no API server) with its pods on the in-memory
// engine and every path in `d`.
options::CorvletServer StandAlone(const TempDir& d) {
  fs::create_directory(d.path() + "/manifests");
  std::ofstream(d.path() + "/manifests/web.yaml")
      << "apiVersion: v1\nkind: Pod\nmetadata:\n  name: web\nspec:\n  containers:\n  - name: c\n    image: i\n";
  auto s = options::NewCorvletServer();
  auto& c = s.CorvletConfiguration;
  c.PodManifestPath = d.path() + "/manifests";
  c.CertDirectory = d.path() + "/certs";
  c.Address = "127.0.0.1";
  c.Port = 0;
  c.ReadOnlyPort = 0;
  c.HealthzPort = 0;
  // Its pods run on the in-memory engine, every path in the directory.
  c.RootDirectory = d.path() + "/root";
  c.RemoteRuntimeEndpoint = "unix://" + d.path() + "/run/devedaruza.sock";
  c.SeccompProfileRoot = d.path() + "/seccomp";
  auto& rt = s.CorvletFlags.ContainerRuntimeOptions;
  rt.DockerEndpoint = "fake://";
  rt.DevedaruzaRootDirectory = d.path() + "/devedaruza";
  rt.PodLogsRoot = d.path() + "/pod-logs";
  rt.ContainerLogsDir = d.path() + "/container-logs";
  rt.ProcSys = d.path() + "/proc-sys";  // the no-op network plug-in's
  fs::create_directories(rt.ProcSys + "/net/bridge");
  std::ofstream(rt.ProcSys + "/net/bridge/bridge-nf-call-iptables") << "0\n";
  rt.Modprobe = "/bin/false";
  s.CorvletFlags.HostnameOverride = "node1";
  // The test runner's own OOM score and open-file limit stay as they are.
  std::ifstream("/proc/self/oom_score_adj") >> c.OOMScoreAdj;
  c.MaxOpenFiles = 0;
  // The host's packet filter is left alone.
  c.MakeIPTablesUtilChains = false;
  s.CorvletFlags.IPTables.XtablesLock = d.path() + "/xtables.lock";
  return s;
}

// The run's result when it ends by itself within `limit`; otherwise it is
// stopped and waited for, and there is none.
std::optional<base::Status> EndsUnstopped(std::future<base::Status>& run, std::stop_source& stop,
                                          std::chrono::seconds limit) {
  if (run.wait_for(limit) == std::future_status::ready) return run.get();
  stop.request_stop();
  run.wait();
  return std::nullopt;
}

// The configuration's image-pull and CPU-quota settings reach the pods'
// runtime as set, not as the runtime's own defaults.
TEST(CorvletRuntimeOptions, PullAndQuotaSettingsAsConfigured) {
  struct Case {
    bool serialize;
    int32_t qps, burst;
    bool quota;
  };
  for (const Case& c : {Case{true, 5, 10, true}, Case{false, 0, 3, false}}) {
    TempDir d("corvlet-app");
    auto s = StandAlone(d);
    auto& cfg = s.CorvletConfiguration;
    cfg.SerializeImagePulls = c.serialize;
    cfg.RegistryPullQPS = c.qps;
    cfg.RegistryBurst = c.burst;
    cfg.CPUCFSQuota = c.quota;
    auto o = RuntimeOptions(s, "node1", "10.0.0.1");
    ASSERT_TRUE(o.ok()) << o.status().ToString();
    ASSERT_TRUE(o->has_value());
    EXPECT_EQ((*o)->SerializeImagePulls, c.serialize);
    EXPECT_EQ((*o)->RegistryPullQPS, static_cast<float>(c.qps));
    EXPECT_EQ((*o)->RegistryBurst, c.burst);
    EXPECT_EQ((*o)->CPUCFSQuota, c.quota) << "quota " << c.quota;
  }
}

// The plug-in directory stands in for an unset configuration directory
// of the agent's own plug-ins only (the app-container road's, and those
// chosen beside an external runtime): the in-process shim keeps its default
// configuration directory when none is set.
TEST(CorvletRuntimeOptions, NetworkConfigurationDirectoryByRoad) {
  struct Case {
    const char *runtime, *conf, *want_conf;
  };
  for (const Case& c : {Case{"docker", "", ""}, Case{"docker", "/c", "/c"}, Case{"rkt", "", "/p"},
                        Case{"rkt", "/c", "/c"}, Case{"remote", "", "/p"}, Case{"remote", "/c", "/c"}}) {
    TempDir d("corvlet-app");
    auto s = StandAlone(d);
    s.CorvletConfiguration.ContainerRuntime = c.runtime;
    if (std::string(c.runtime) == "remote") s.CorvletConfiguration.RemoteRuntimeEndpoint = "unix:///run/rt.sock";
    auto& rt = s.CorvletFlags.ContainerRuntimeOptions;
    rt.NetworkPluginDir = "/p";
    rt.CNIConfDir = c.conf;
    auto o = RuntimeOptions(s, "node1", "10.0.0.1");
    ASSERT_TRUE(o.ok()) << o.status().ToString();
    ASSERT_TRUE(o->has_value());
    EXPECT_EQ((*o)->CNIConfDir, c.want_conf) << c.runtime << " " << c.conf;
    EXPECT_EQ((*o)->CNIBinDir, "/p") << c.runtime << " " << c.conf;
  }
}

// A cloud provider the configuration names but that cannot be built ends
// the run: the node is not registered as if it had no cloud.
TEST(CorvletRun, ACloudProviderThatCannotBeBuiltEndsTheRun) {
  TempDir d("corvlet-app");
  auto s = StandAlone(d);
  s.CorvletConfiguration.CloudProvider = "nobody";
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return app::Run(s, stop.get_token()); });
  auto st = EndsUnstopped(run, stop, std::chrono::seconds(60));
  ASSERT_TRUE(st) << "the agent ran with a cloud it could not build";
  EXPECT_NE(st->message().find("unknown cloud provider \"nobody\""), std::string::npos) << st->message();
}

// The agent's own settings are refused before the node is named or any
// runtime setting is looked at, so the refusal names the setting itself.
TEST(CorvletRun, TheAgentsSettingsAreCheckedBeforeTheNodeAndItsRuntime) {
  struct Case {
    const char* what;
    std::function<void(componentconfig::CorvletConfiguration&)> set;
    const char* want;
  } cases[] = {
      {"no root directory", [](auto& c) { c.RootDirectory = ""; }, "invalid root directory \"\""},
      {"no sync period", [](auto& c) { c.SyncFrequency.Duration.nanos = 0; }, "invalid sync frequency 0"},
      {"equal packet-filter bits",
       [](auto& c) {
         c.MakeIPTablesUtilChains = true;
         c.IPTablesMasqueradeBit = c.IPTablesDropBit = 15;
       },
       "iptables-masquerade-bit and iptables-drop-bit must be different"},
  };
  for (const auto& tc : cases) {
    TempDir d("corvlet-app");
    auto s = StandAlone(d);
    // Each later step would fail too: the node's name and the hairpin mode.
    s.CorvletFlags.HostnameOverride = " ";
    s.CorvletConfiguration.HairpinMode = "hairpin_veth";
    tc.set(s.CorvletConfiguration);
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] { return app::Run(s, stop.get_token()); });
    auto st = EndsUnstopped(run, stop, std::chrono::seconds(60));
    ASSERT_TRUE(st) << tc.what << ": the agent ran";
    EXPECT_EQ(st->message(), std::string("failed to run Corvlet: failed to create corvlet: ") + tc.want) << tc.what;
  }
}

TEST(CorvletRun, AnUnknownHairpinModeFailsTheConstruction) {
  TempDir d("corvlet-app");
  auto s = StandAlone(d);
  s.CorvletConfiguration.HairpinMode = "hairpin_veth";
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return app::Run(s, stop.get_token()); });
  auto st = EndsUnstopped(run, stop, std::chrono::seconds(60));
  ASSERT_TRUE(st) << "the agent ran with an unknown hairpin mode";
  EXPECT_NE(st->message().find("Invalid hairpin mode: unknown value: \"hairpin_veth\""), std::string::npos)
      << st->message();
}

// A reservation the container manager cannot take ends the run with the
// parser's own words, the run's prefix alone in front of them.
TEST(CorvletRun, AnUnreservableResourceEndsTheRunInTheParsersWords) {
  struct Case {
    std::map<std::string, std::string> corv, system;
    const char* want;
  } cases[] = {
      {{{"gpu", "1"}}, {}, "failed to run Corvlet: cannot reserve \"gpu\" resource"},
      {{}, {{"cpu", "-1"}}, "failed to run Corvlet: resource quantity for \"cpu\" cannot be negative: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir d("corvlet-app");
    auto s = StandAlone(d);
    // A runtime whose pods run processes: the agent builds a container manager.
    s.CorvletConfiguration.ContainerRuntime = "rkt";
    s.CorvletConfiguration.CorvReserved.insert(c.corv.begin(), c.corv.end());
    s.CorvletConfiguration.SystemReserved.insert(c.system.begin(), c.system.end());
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] { return app::Run(s, stop.get_token()); });
    auto st = EndsUnstopped(run, stop, std::chrono::seconds(60));
    ASSERT_TRUE(st) << "the agent ran with a reservation it cannot take";
    EXPECT_EQ(st->message(), c.want);
  }
}

// Runtime names are compared exactly; an unknown one (or none given) ends
// the construction with the name shown.
TEST(CorvletRun, AnUnknownRuntimeFailsTheConstruction) {
  for (const char* name : {"Docker", "", "containerd"}) {
    SCOPED_TRACE(name);
    TempDir d("corvlet-app");
    auto s = StandAlone(d);
    s.CorvletConfiguration.ContainerRuntime = name;
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] { return app::Run(s, stop.get_token()); });
    auto st = EndsUnstopped(run, stop, std::chrono::seconds(60));
    ASSERT_TRUE(st) << "the agent ran with an unknown runtime";
    EXPECT_NE(st->message().find(fmt::format("unsupported CRI runtime: \"{}\"", name)), std::string::npos)
        << st->message();
  }
}

// A stand-alone agent serving a manifest's pod; the stop ends the run and
// everything it started.
TEST(CorvletRun, StandAloneServesItsStaticPodsUntilStopped) {
  TempDir d("corvlet-app");
  auto s = StandAlone(d);
  // A pull secret no API server can give: the pull goes on without it, and
  // says so.
  std::ofstream(d.path() + "/manifests/web.yaml")
      << "apiVersion: v1\nkind: Pod\nmetadata:\n  name: web\nspec:\n  imagePullSecrets:\n  - name: regcred\n"
         "  containers:\n  - name: c\n    image: i\n";
  base::testing::LogCapture log;
  std::promise<int> port;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return app::Run(s, stop.get_token(), {.serving = [&](int p) { port.set_value(p); }});
  });
  auto fut = port.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the agent never served";
  int p = fut.get();
  EXPECT_TRUE(log.WaitFor("No api server defined - no node status update will be sent.", std::chrono::seconds(30)));
  // Without API servers the agent runs with no clients and no event sink,
  // and says both.
  EXPECT_TRUE(log.Has("No API client: no api servers specified")) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Has("No api server defined - no events will be sent to API server."));
  EXPECT_TRUE(log.WaitFor("Unable to retrieve pull secret default/regcred for default/web-node1 due to no API client "
                          "to fetch secret \"default\"/\"regcred\" from.  The image pull may not succeed.",
                          std::chrono::seconds(30)))
      << ::testing::PrintToString(log.Lines());
  base::http::Client client(base::http::ClientOptions{.tls = base::http::TlsFiles{.insecure_skip_verify = true}});
  std::string body;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (body.find("web-node1") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no web-node1 in /pods: " << body;
    auto res = client.Do("https://127.0.0.1:" + std::to_string(p) + "/pods",
                         base::http::Request{base::http::bh::verb::get, "/pods", 11});
    ASSERT_TRUE(res.ok()) << res.status().message();
    ASSERT_EQ(res->result_int(), 200);
    body = res->body();
  }
  // The run's own configuration, in its versioned form, on the same port.
  auto cz = client.Do("https://127.0.0.1:" + std::to_string(p) + "/configz",
                      base::http::Request{base::http::bh::verb::get, "/configz", 11});
  ASSERT_TRUE(cz.ok()) << cz.status().message();
  EXPECT_EQ(cz->result_int(), 200);
  EXPECT_NE(cz->body().find("\"componentconfig\":{"), std::string::npos) << cz->body();
  EXPECT_NE(cz->body().find("\"podManifestPath\":\"" + d.path() + "/manifests\""), std::string::npos) << cz->body();
  // The packet filter's lock file was made at construction, for its owner only.
  EXPECT_EQ(TempDir::Mode(d.path() + "/xtables.lock"), 0600);
  // The no-op network plug-in set the bridge tunable in the run's tree.
  EXPECT_EQ(TempDir::Read(d.path() + "/proc-sys/net/bridge/bridge-nf-call-iptables"), "1");
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  EXPECT_TRUE(run.get().ok());
}

// The pods of one batch are admitted oldest first, each against those
// admitted before it: with room for one pod, the older of two that arrive
// together runs and the younger is refused, whatever order they came in.
TEST(CorvletRun, OneBatchIsAdmittedOldestFirst) {
  TempDir d("corvlet-app");
  auto s = StandAlone(d);
  s.CorvletConfiguration.MaxPods = 1;
  fs::remove(d.path() + "/manifests/web.yaml");
  // The source hands them over by name: the younger first.
  for (const auto& [file, name, created] : {std::tuple{"a.yaml", "a-new", "2020-01-02T00:00:00Z"},
                                            std::tuple{"b.yaml", "b-old", "2020-01-01T00:00:00Z"}}) {
    std::ofstream(d.path() + "/manifests/" + file)
        << "apiVersion: v1\nkind: Pod\nmetadata:\n  name: " << name << "\n  creationTimestamp: \"" << created
        << "\"\nspec:\n  containers:\n  - name: c\n    image: i\n";
  }
  base::testing::LogCapture log;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return app::Run(s, stop.get_token()); });
  auto rejected = [](std::string_view pod) {
    return [pod](const std::string& l) { return l.starts_with(fmt::format("Rejecting pod \"{}-node1_", pod)); };
  };
  EXPECT_TRUE(log.WaitForMatch(rejected("a-new"), std::chrono::seconds(60))) << ::testing::PrintToString(log.Lines());
  const auto lines = log.Lines();
  EXPECT_FALSE(std::ranges::any_of(lines, rejected("b-old"))) << ::testing::PrintToString(lines);
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  EXPECT_TRUE(run.get().ok());
}

// A traffic shaper that reports one limited range and records resets.
class RecordingShaper final : public pkg::util::bandwidth::BandwidthShaper {
 public:
  base::Result<std::vector<std::string>> GetCIDRs() override {
    base::MutexLock l(mu_);
    return cidrs_;
  }
  base::Status Limit(const std::string&, const std::optional<pkg::util::bandwidth::Quantity>&,
                     const std::optional<pkg::util::bandwidth::Quantity>&) override {
    return base::OkStatus();
  }
  base::Status ReconcileCIDR(const std::string&, const std::optional<pkg::util::bandwidth::Quantity>&,
                             const std::optional<pkg::util::bandwidth::Quantity>&) override {
    return base::OkStatus();
  }
  base::Status ReconcileInterface() override { return base::OkStatus(); }
  base::Status Reset(const std::string& cidr) override {
    base::MutexLock l(mu_);
    std::erase(cidrs_, cidr);
    reset_.push_back(cidr);
    return base::OkStatus();
  }
  std::vector<std::string> Resets() const {
    base::MutexLock l(mu_);
    return reset_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> cidrs_ GUARDED_BY(mu_) = {"192.0.2.7/32"};
  std::vector<std::string> reset_ GUARDED_BY(mu_);
};

// Housekeeping clears the limits of a range no running pod has.
TEST(CorvletRun, HousekeepingClearsLimitsNoPodNeeds) {
  TempDir d("corvlet-app");
  auto s = StandAlone(d);
  auto shaper = std::make_shared<RecordingShaper>();
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return app::Run(s, stop.get_token(), {.deps = [&](corvlet::CorvletDeps& deps) { deps.Shaper = shaper; }});
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (shaper->Resets().empty() && std::chrono::steady_clock::now() < deadline &&
         run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
  }
  EXPECT_EQ(shaper->Resets(), std::vector<std::string>{"192.0.2.7/32"});
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  EXPECT_TRUE(run.get().ok());
}

// Node events as "<type> <reason> <message>" lines, read while recorded.
class NodeEvents final : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string& type, const std::string& reason,
             const std::string& message) override {
    base::MutexLock l(mu_);
    lines_.push_back(type + " " + reason + " " + message);
  }
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    Event(o, type, reason, message);
  }
  std::vector<std::string> With(const std::string& reason) {
    base::MutexLock l(mu_);
    std::vector<std::string> out;
    for (const auto& e : lines_)
      if (e.find(" " + reason + " ") != std::string::npos) out.push_back(e);
    return out;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// While the agent runs, a host resolver file whose search line no pod's
// resolver could take whole is warned about on the node.
TEST(CorvletRun, AResolverFileTooLongForPodsIsWarnedAbout) {
  TempDir d("corvlet-app");
  auto s = StandAlone(d);
  const std::string resolv = d.path() + "/resolv.conf";
  std::ofstream(resolv) << "nameserver 192.0.2.53\nsearch d0.example d1.example d2.example d3.example d4.example "
                           "d5.example d6.example\n";
  s.CorvletConfiguration.ResolverConfig = resolv;
  s.CorvletConfiguration.ClusterDomain = "";
  auto events = std::make_shared<NodeEvents>();
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return app::Run(s, stop.get_token(), {.deps = [&](corvlet::CorvletDeps& deps) { deps.Recorder = events; }});
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (events->With("checkLimitsForResolvConf").empty() && std::chrono::steady_clock::now() < deadline &&
         run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
  }
  EXPECT_EQ(events->With("checkLimitsForResolvConf"),
            std::vector<std::string>{"Warning checkLimitsForResolvConf Resolv.conf file '" + resolv +
                                     "' contains search line consisting of more than 6 domains!"});
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  EXPECT_TRUE(run.get().ok());
}

// A stand-alone agent announces its start on the node, makes its data
// directories below the clean form of the root it was given, owner and
// group only, and answers the node it would register: the host's name,
// no provider ID while the machine record names no cloud.
TEST(CorvletRun, StartsWithItsEventDirectoriesAndInitialNode) {
  TempDir d("corvlet-app");
  auto s = StandAlone(d);
  s.CorvletConfiguration.RootDirectory = d.path() + "//root/./agent/";
  auto events = std::make_shared<NodeEvents>();
  std::promise<std::shared_ptr<const pkg::api::v1::Node>> node;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return app::Run(s, stop.get_token(), {.started = [&](corvlet::Corvlet& k) { node.set_value(k.GetNodeAnyWay()); },
                                          .deps = [&](corvlet::CorvletDeps& deps) { deps.Recorder = events; }});
  });
  auto got = node.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the agent never started";
  auto n = got.get();
  EXPECT_EQ(n->ObjectMeta.Labels.at("corvane.internal/hostname"), "node1");
  EXPECT_EQ(n->Spec.ExternalID, "node1");
  EXPECT_EQ(n->Spec.ProviderID, "");
  EXPECT_EQ(n->ObjectMeta.Annotations.at("volumes.corvane.internal/controller-managed-attach-detach"), "true");
  EXPECT_EQ(events->With("Starting"), std::vector<std::string>{"Normal Starting Starting corvlet."});
  const std::string pods = d.path() + "/root/agent/pods";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(pods) && std::chrono::steady_clock::now() < deadline &&
         run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
  }
  ASSERT_TRUE(fs::exists(pods));
  ::mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& dir : {d.path() + "/root", d.path() + "/root/agent", pods, d.path() + "/root/agent/plugins"})
    EXPECT_EQ(TempDir::Mode(dir), 0750 & ~mask) << dir;
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  EXPECT_TRUE(run.get().ok());
  // Cgroups per QoS class without a root: the run wrote "/" into the record.
  EXPECT_EQ(s.CorvletConfiguration.CgroupRoot, "/");
}

// A node IP that is no address is ignored: pods never see it as their
// host's IP. A given one reaches them in its one text form, an
// IPv4-mapped address as its IPv4 text.
TEST(CorvletRun, ANodeIPThatIsNoAddressIsIgnoredAGivenOneIsKeptInItsTextForm) {
  struct {
    std::string node_ip;
    std::string want;  // empty: anything but the given text
  } cases[] = {{"not-an-ip", ""}, {"::ffff:192.0.2.7", "192.0.2.7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_ip);
    TempDir d("corvlet-app");
    auto s = StandAlone(d);
    s.CorvletFlags.NodeIP = c.node_ip;
    std::promise<std::string> host_ip;
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] {
      return app::Run(s, stop.get_token(), {.started = [&](corvlet::Corvlet& k) {
        host_ip.set_value(k.GeneratePodStatus(pkg::api::v1::Pod{}).HostIP);
      }});
    });
    auto got = host_ip.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the agent never started";
    if (c.want.empty()) {
      EXPECT_NE(got.get(), c.node_ip);
    } else {
      EXPECT_EQ(got.get(), c.want);
    }
    stop.request_stop();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
    EXPECT_TRUE(run.get().ok());
  }
}

// A stand-in mount program that records its arguments, one a line, in
// <dir>/mounter.args.
std::string RecordingMounter(const TempDir& d) {
  const std::string path = d.path() + "/mounter";
  std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Containerized, the agent mounts and writes in the host's namespace
// whatever mount program is named; otherwise on the host directly, with
// the named program for the network file systems.
TEST(CorvletHostMounts, ContainerizedEntersTheHostNamespaceElseTheMounterPathMounts) {
  TempDir d("corvlet-app");
  const std::string recorder = RecordingMounter(d);
  struct Case {
    bool containerized;
    std::string mounter_path;
    bool nsenter;
  } cases[] = {{false, "", false}, {false, recorder, false}, {true, "", true}, {true, recorder, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.containerized << " " << tc.mounter_path);
    componentconfig::CorvletConfiguration c;
    c.Containerized = tc.containerized;
    c.ExperimentalMounterPath = tc.mounter_path;
    HostMounts m = NewHostMounts(c);
    ASSERT_TRUE(m.mounter && m.writer);
    EXPECT_EQ(dynamic_cast<pkg::util::mount::NsenterMounter*>(m.mounter.get()) != nullptr, tc.nsenter);
    EXPECT_EQ(dynamic_cast<pkg::util::mount::Mounter*>(m.mounter.get()) != nullptr, !tc.nsenter);
    EXPECT_EQ(dynamic_cast<pkg::util::io::NsenterWriter*>(m.writer.get()) != nullptr, tc.nsenter);
    EXPECT_EQ(dynamic_cast<pkg::util::io::StdWriter*>(m.writer.get()) != nullptr, !tc.nsenter);
  }
}

// The agent's run hands the named mount program to the volumes' mounter
// and switches off the capability check, in its own configuration and
// the caller's.
TEST(CorvletRun, AMounterPathMountsNetworkVolumesAndSwitchesOffTheCapabilityCheck) {
  TempDir d("corvlet-app");
  auto s = StandAlone(d);
  s.CorvletConfiguration.ExperimentalMounterPath = RecordingMounter(d);
  s.CorvletConfiguration.ExperimentalCheckNodeCapabilitiesBeforeMount = true;
  std::shared_ptr<pkg::util::mount::Interface> mounter;
  std::promise<bool> check;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return app::Run(
        s, stop.get_token(),
        {.started = [&](corvlet::Corvlet& k) {
           check.set_value(k.GetConfiguration().ExperimentalCheckNodeCapabilitiesBeforeMount);
         },
         .deps = [&](corvlet::CorvletDeps& deps) { mounter = deps.Mounter; }});
  });
  auto got = check.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the agent never started";
  EXPECT_FALSE(got.get());
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  EXPECT_TRUE(run.get().ok());
  EXPECT_FALSE(s.CorvletConfiguration.ExperimentalCheckNodeCapabilitiesBeforeMount);
  ASSERT_TRUE(mounter);
  const std::string target = d.path() + "/vol";
  ASSERT_TRUE(mounter->Mount("srv:/export", target, "nfs", {"ro"}).ok());
  EXPECT_EQ(ReadFile(d.path() + "/mounter.args"),
            fmt::format("mount\n-t\nnfs\n-o\nro\n--\nsrv:/export\n{}\n", target));
}

// Someone else opening the lock file ends the run with success.
TEST(CorvletRun, LockContentionEndsTheRun) {
  TempDir d("corvlet-app");
  auto s = StandAlone(d);
  s.CorvletConfiguration.LockFilePath = d.path() + "/corvlet.lock";
  s.CorvletConfiguration.ExitOnLockContention = true;
  std::promise<void> up;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return app::Run(s, stop.get_token(), {.started = [&](corvlet::Corvlet&) { up.set_value(); }});
  });
  auto fut = up.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the agent never started";
  std::ifstream(s.CorvletConfiguration.LockFilePath).get();
  auto st = EndsUnstopped(run, stop, std::chrono::seconds(30));
  ASSERT_TRUE(st) << "opening the lock file did not end the run";
  EXPECT_TRUE(st->ok());
}

// A run-once pass is over once it took its manifest, whether its pods
// started or not: the run stays until stopped, since a return would have
// the restart loop start the manifest's pods again, and answers the pass's
// failure at the stop. The pod's image name cannot be parsed, so its sync
// fails on the first pass.
TEST(CorvletRun, RunOnceAFailedPassStaysUntilStopped) {
  TempDir d;
  auto s = StandAlone(d);
  s.CorvletFlags.RunOnce = true;
  std::ofstream(d.path() + "/manifests/web.yaml")
      << "apiVersion: v1\nkind: Pod\nmetadata:\n  name: web\nspec:\n  containers:\n  - name: c\n    image: App\n";
  std::promise<void> up;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return app::Run(s, stop.get_token(), {.started = [&](corvlet::Corvlet&) { up.set_value(); }});
  });
  auto fut = up.get_future();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      FAIL() << "the failed pass returned before its stop: " << run.get().message();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop.request_stop();
      run.wait();
      FAIL() << "the run-once pass never ended";
    }
  }
  EXPECT_NE(run.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the run ended unstopped";
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  std::string msg(run.get().message());
  EXPECT_TRUE(msg.starts_with("failed to run Corvlet: runonce failed: error running pods: [web-node1_")) << msg;
}

// A run-once pass syncs its pods alone: the lifecycle event generator,
// whose events have the pod workers sync the same pods beside the pass
// (both creating the same containers), never relists.
TEST(CorvletRun, RunOnceSyncsItsPodsWithoutThePodLoops) {
  TempDir d;
  auto s = StandAlone(d);
  s.CorvletFlags.RunOnce = true;
  std::promise<std::vector<std::string>> errors;
  std::stop_source stop;
  base::InitLogging();
  ::testing::internal::CaptureStderr();
  auto run = std::async(std::launch::async, [&] {
    return app::Run(s, stop.get_token(),
                    {.started = [&](corvlet::Corvlet& k) { errors.set_value(k.RuntimeErrors()); }});
  });
  auto got = errors.get_future();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         run.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
  const bool ended = got.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  base::Status st = run.get();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << "the run-once pass never ended: " << st.message();
  // The pause before the pass looks again, as a duration.
  EXPECT_NE(log.find("containers synced, waiting for 1s"), std::string::npos) << log.substr(0, 4000);
  // The pods are counted started before the manifest is done with.
  const size_t started = log.find(" pods started"), finished = log.find("finished processing ");
  EXPECT_NE(started, std::string::npos) << log.substr(0, 4000);
  EXPECT_LT(started, finished) << log.substr(0, 4000);
  EXPECT_TRUE(st.ok()) << st.message();
  std::vector<std::string> e = got.get();
  EXPECT_TRUE(std::ranges::any_of(e, [](const std::string& m) { return m.starts_with("PLEG is not healthy: "); }))
      << fmt::format("{}", fmt::join(e, "; "));
}

// A pod that admission refuses is reported and counted, and does not fail
// the pass: here one asks for more CPU than any node has, beside one that
// starts.
TEST(CorvletRun, RunOnceCountsARefusedPodWithoutFailing) {
  TempDir d;
  auto s = StandAlone(d);
  s.CorvletFlags.RunOnce = true;
  std::ofstream(d.path() + "/manifests/big.yaml")
      << "apiVersion: v1\nkind: Pod\nmetadata:\n  name: big\nspec:\n  containers:\n  - name: c\n    image: i\n"
         "    resources:\n      requests:\n        cpu: \"100000\"\n";
  std::promise<void> up;
  std::stop_source stop;
  base::InitLogging();
  ::testing::internal::CaptureStderr();
  auto run = std::async(std::launch::async, [&] {
    return app::Run(s, stop.get_token(), {.started = [&](corvlet::Corvlet&) { up.set_value(); }});
  });
  auto fut = up.get_future();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         run.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
  const bool ended = fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  base::Status st = run.get();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << "the run-once pass never ended: " << st.message();
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_NE(log.find("Rejecting pod \"big-node1_"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("Waiting for 1 pods"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("started pod \"web-node1_"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("2 pods started"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find("Run-once: 2 pods done"), std::string::npos) << log.substr(0, 4000);
}

// A static pod whose init container never ends, so its own container never
// runs.
constexpr std::string_view kPodThatNeverRuns =
    "apiVersion: v1\nkind: Pod\nmetadata:\n  name: slow\nspec:\n  initContainers:\n  - name: init\n"
    "    image: i\n  containers:\n  - name: c\n    image: i\n";

// Each pod of the pass is reported as it finishes: the pod that runs at
// once is "started" while another, whose init container never ends (so its
// own container never runs), is still being waited for.
TEST(CorvletRun, RunOnceReportsEachPodAsItFinishes) {
  TempDir d;
  auto s = StandAlone(d);
  s.CorvletFlags.RunOnce = true;
  std::ofstream(d.path() + "/manifests/slow.yaml") << kPodThatNeverRuns;
  base::testing::LogCapture log;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return app::Run(s, stop.get_token()); });
  auto line = [](std::string_view prefix) {
    return [prefix](const std::string& l) { return l.starts_with(prefix); };
  };
  const bool started = log.WaitForMatch(line("started pod \"web-node1_"), std::chrono::seconds(60));
  const bool slow_done = log.WaitForMatch(line("failed to start pod \"slow-node1_"), std::chrono::seconds(0)) ||
                         log.WaitForMatch(line("started pod \"slow-node1_"), std::chrono::seconds(0));
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  run.get();
  EXPECT_TRUE(started) << "the pod that runs was not reported while the other was waited for";
  EXPECT_FALSE(slow_done) << "the pod whose container never runs was done with before the stop";
}

// A pod whose containers never run (its init container never ends) is
// synced eleven times, with pauses doubling from the first (here 1 ms) to
// 512 times it, and then given up on with the retry count; the pass fails
// naming it.
TEST(CorvletRun, RunOnceGivesUpOnAPodAfterTenPauses) {
  TempDir d;
  auto s = StandAlone(d);
  s.CorvletFlags.RunOnce = true;
  std::ofstream(d.path() + "/manifests/slow.yaml") << kPodThatNeverRuns;
  base::testing::LogCapture log;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return app::Run(s, stop.get_token(), {.run_once_first_delay = std::chrono::milliseconds(1)});
  });
  const bool failed = log.WaitForMatch(
      [](const std::string& l) { return l.starts_with("failed to start pod \"slow-node1_"); }, std::chrono::seconds(60));
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  const std::string msg(run.get().message());
  ASSERT_TRUE(failed) << "the pod was never given up on";
  int syncs = 0;
  std::vector<std::string> pauses;
  std::string failure;
  for (const std::string& l : log.Lines()) {
    if (!l.starts_with("pod \"slow-node1_") && !l.starts_with("failed to start pod \"slow-node1_")) continue;
    if (l.ends_with("containers not running: syncing")) ++syncs;
    if (auto at = l.find("containers synced, waiting for "); at != std::string::npos) pauses.push_back(l.substr(at + 31));
    if (l.starts_with("failed to start pod")) failure = l;
  }
  EXPECT_EQ(syncs, 11);
  EXPECT_EQ(pauses, (std::vector<std::string>{"1ms", "2ms", "4ms", "8ms", "16ms", "32ms", "64ms", "128ms", "256ms",
                                              "512ms"}));
  EXPECT_NE(failure.find(": timeout error: pod \"slow-node1_"), std::string::npos) << failure;
  EXPECT_TRUE(failure.ends_with("containers not running after 10 retries")) << failure;
  EXPECT_NE(msg.find("runonce failed: error running pods: [slow-node1_"), std::string::npos) << msg;
}

// The clean-up loops are no pod loops: a run-once agent runs both, from
// right after it is made, beside its pass.
TEST(CorvletRun, RunOnceRunsBothCleanUpLoops) {
  TempDir d;
  auto s = StandAlone(d);
  s.CorvletFlags.RunOnce = true;
  const int verbosity = base::Verbosity();
  base::SetVerbosity(4);  // a success is logged at 4
  base::testing::LogCapture log;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return app::Run(s, stop.get_token()); });
  auto ran = [&](std::string_view loop) {
    return std::ranges::any_of(log.Lines(), [&](const std::string& l) { return l.starts_with(loop); });
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(ran("Container garbage collection ") && ran("Image garbage collection ")) &&
         run.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
  const bool container = ran("Container garbage collection "), image = ran("Image garbage collection ");
  stop.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  base::SetVerbosity(verbosity);
  std::string msg(run.get().message());
  EXPECT_TRUE(container) << "no container clean-up ran; the run: " << msg;
  EXPECT_TRUE(image) << "no image clean-up ran; the run: " << msg;
}

// With no manifest source no update comes: nothing ran, so the run returns
// its failure at once and the restart loop may try again.
TEST(CorvletRun, RunOnceWithoutAManifestReturnsAtOnce) {
  TempDir d;
  auto s = StandAlone(d);
  s.CorvletFlags.RunOnce = true;
  s.CorvletConfiguration.PodManifestPath.clear();
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return app::Run(s, stop.get_token()); });
  auto st = EndsUnstopped(run, stop, std::chrono::seconds(60));
  ASSERT_TRUE(st) << "a run-once agent without a manifest did not return";
  EXPECT_EQ(st->message(), "failed to run Corvlet: runonce failed: no pod manifest update after 1s");
}

// Runs the agent of `s` and, once it has started, `look`; then stops it.
// The run's result, and whether the agent started within a minute (`look`
// runs only then).
std::pair<base::Status, bool> RunAndLook(options::CorvletServer& s, const std::function<void()>& look) {
  std::promise<void> up;
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] {
    return app::Run(s, stop.get_token(), {.started = [&](corvlet::Corvlet&) { up.set_value(); }});
  });
  const bool started = up.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (started) look();
  stop.request_stop();
  EXPECT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the run did not end on stop";
  return {run.get(), started};
}

// A run-once agent, its pass over, serves its health endpoint until
// stopped, as a continuous one does.
TEST(CorvletRun, BothModesServeTheHealthEndpoint) {
  for (bool once : {true, false}) {
    SCOPED_TRACE(once ? "run-once" : "continuous");
    TempDir d;
    auto s = StandAlone(d);
    s.CorvletFlags.RunOnce = once;
    base::testing::HeldPort port;
    s.CorvletConfiguration.HealthzPort = port.port();
    // The whole verdict, and the ping check's own endpoint.
    const std::string paths[] = {"/healthz", "/healthz/ping"};
    std::vector<base::Result<base::http::Response>> res;
    auto [st, started] = RunAndLook(s, [&] {
      base::http::Client client;
      for (const auto& p : paths) {
        res.push_back(client.Do(port.url() + p, base::http::Request{base::http::bh::verb::get, p, 11}));
      }
    });
    ASSERT_TRUE(started) << "the agent never started: " << st.message();
    ASSERT_EQ(res.size(), std::size(paths));
    for (size_t i = 0; i < res.size(); ++i) {
      ASSERT_TRUE(res[i].ok()) << paths[i] << ": " << res[i].status().message();
      EXPECT_EQ(res[i]->result_int(), 200) << paths[i];
      EXPECT_EQ(res[i]->body(), "ok") << paths[i];
    }
  }
}

// Registry credentials kept in the agent's root directory are the first
// the pulls find.
TEST(CorvletRun, RegistryCredentialsAreReadFromTheRootDirectoryFirst) {
  TempDir d;
  auto s = StandAlone(d);
  fs::create_directories(s.CorvletConfiguration.RootDirectory);
  std::ofstream(s.CorvletConfiguration.RootDirectory + "/config.json")
      << R"({"auths":{"registry.example.com":{"username":"node-puller","password":"p"}}})";
  base::Result<pkg::credentialprovider::DockerConfig> creds = base::Unavailable("not read");
  std::string preferred;
  auto [st, started] = RunAndLook(s, [&] {
    creds = pkg::credentialprovider::ReadDockerConfigFile();
    preferred = pkg::credentialprovider::GetPreferredDockercfgPath();
  });
  pkg::credentialprovider::SetPreferredDockercfgPath("");
  ASSERT_TRUE(started) << "the agent never started: " << st.message();
  EXPECT_EQ(preferred, s.CorvletConfiguration.RootDirectory);
  ASSERT_TRUE(creds.ok()) << creds.status().message();
  ASSERT_TRUE(creds->contains("registry.example.com"));
  EXPECT_EQ(creds->at("registry.example.com").Username, "node-puller");
}

TEST(CorvletRemoteConfig, SyncLoopSignalsOnlyAChangedText) {
  struct Case {
    const char* what;
    std::vector<base::Result<std::string>> answers;  // the last one repeats
    bool changed;
  } cases[] = {
      {"same text", {std::string("a")}, false},
      {"errors, then the same text", {base::NotFound("gone"), std::string("a")}, false},
      {"a different text after an error", {base::NotFound("gone"), std::string("a"), std::string("b")}, true},
      {"an empty text differs", {std::string("")}, true},
  };
  for (const auto& c : cases) {
    base::Mutex mu;
    size_t calls = 0;
    std::promise<void> changed, enough;
    bool enough_set = false;
    RemoteFetch fetch = [&]() -> base::Result<std::string> {
      base::MutexLock lock(mu);
      size_t i = std::min(calls++, c.answers.size() - 1);
      if (calls == c.answers.size() + 3 && !enough_set) {
        enough_set = true;
        enough.set_value();
      }
      return c.answers[i];
    };
    std::stop_source stop;
    auto loop = StartCorvletConfigSyncLoop(fetch, "a", std::chrono::milliseconds(1), [&] { changed.set_value(); },
                                           stop.get_token());
    auto ch = changed.get_future();
    if (c.changed) {
      EXPECT_EQ(ch.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.what << ": no change seen";
    } else {
      ASSERT_EQ(enough.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << c.what << ": the loop stopped fetching";
      EXPECT_NE(ch.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.what;
    }
    stop.request_stop();
  }
}

TEST(CorvletRemoteConfig, DecodesDefaultsAndPublishes) {
  auto got = DecodeCorvletConfig(R"({"kind":"CorvletConfiguration","apiVersion":"componentconfig/v1alpha1","maxPods":42})");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->MaxPods, 42);
  EXPECT_EQ(got->Port, 10250);  // the versioned defaults filled the rest
  EXPECT_EQ(got->OOMScoreAdj, -999);
  EXPECT_FALSE(DecodeCorvletConfig("{not json").ok());
  // YAML reads as JSON does, and a text without kind or version is the
  // versioned configuration.
  for (const std::string text : {"kind: CorvletConfiguration\napiVersion: componentconfig/v1alpha1\nmaxPods: 43\n",
                                 "maxPods: 43\n", R"({"maxPods":43})", R"({"maxPods":43,"notAField":1})"}) {
    auto yaml = DecodeCorvletConfig(text);
    ASSERT_TRUE(yaml.ok()) << text << ": " << yaml.status().message();
    EXPECT_EQ(yaml->MaxPods, 43) << text;
    EXPECT_EQ(yaml->Port, 10250) << text;
  }
  EXPECT_FALSE(DecodeCorvletConfig("kind: Pod\napiVersion: v1\n").ok());

  pkg::util::configz::Registry reg;
  auto holder = reg.New("componentconfig");
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(SetConfigz(*holder, *got).ok());
  auto doc = reg.Write();
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(doc->find("\"maxPods\":42"), std::string::npos) << *doc;
}

// The process settings, applied in a child so the test runner keeps its own.
TEST(CorvletProcessSettings, OOMScoreAndOpenFilesInAChild) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    ApplyOwnOOMScore(*pkg::util::oom::NewOOMAdjuster(), 500);
    int score = 0;
    std::ifstream("/proc/self/oom_score_adj") >> score;
    if (score != 500) code |= 1;
    if (!SetMaxOpenFiles(512).ok()) code |= 2;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur != 512 || lim.rlim_max != 512) code |= 4;
    if (!SetMaxOpenFiles(0).ok()) code |= 8;  // left alone
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur != 512) code |= 16;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 score, 2/4 limit set, 8/16 zero left alone";
}

// Run by another user than root, the agent says so and goes on.
TEST(CorvletProcessSettings, AnotherUserThanRootIsToldAndTheRunGoesOn) {
  base::testing::LogCapture log;
  CheckPermissions(0);
  EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());
  CheckPermissions(1000);
  EXPECT_TRUE(log.Has("Corvlet needs to run as uid `0`. It is being run as 1000"))
      << ::testing::PrintToString(log.Lines());
}

// A bootstrap client configuration gets the node its first certificate: the
// pair beside the key in the certificate directory and a client
// configuration naming them; an existing client configuration is kept, and
// a configuration that cannot be written takes the certificate with it.
TEST(CorvletBootstrap, SignedPairAndClientConfigurationWritten) {
  namespace bt = ::unicorv::base::http::testing;
  namespace clientcmd = ::unicorv::client::tools::clientcmd;
  bt::TestPki pki;
  const std::string signed_pem = *base::ReadFile(pki.client.cert_file);
  std::atomic<int> requests = 0;
  // Approves every request at once, answering with the signed certificate.
  bt::TestServer srv([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    if (r.msg.method() != base::http::bh::verb::post ||
        r.path != "/apis/certificates.cvz.internal/v1beta1/certificatesigningrequests") {
      (void)w.Send(bt::Text(404, "{}"));
      return;
    }
    ++requests;
    std::string b64;
    b64.resize(4 * ((signed_pem.size() + 2) / 3));
    b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                               reinterpret_cast<const unsigned char*>(signed_pem.data()), signed_pem.size()));
    auto res = bt::Text(201, fmt::format(
        R"({{"kind":"CertificateSigningRequest","apiVersion":"certificates.cvz.internal/v1beta1",)"
        R"("metadata":{{"name":"node-csr-1","uid":"u1","resourceVersion":"5"}},)"
        R"("status":{{"conditions":[{{"type":"Approved"}}],"certificate":"{}"}}}})", b64));
    res.set(base::http::bh::field::content_type, "application/json");
    (void)w.Send(std::move(res));
  }, base::http::ServerOptions{.tls = base::http::TlsFiles{.cert_file = pki.server.cert_file,
                                                          .key_file = pki.server.key_file}});
  ASSERT_TRUE(srv.error.ok()) << srv.error.message();
  TempDir d;
  const std::string ca_pem = *base::ReadFile(pki.ca.cert_file);
  // The written cluster trusts the bootstrap's authority as the bootstrap
  // gives it: by its file, or inline.
  struct Case {
    const char* name;
    std::string ca_file, ca_data;
    std::string want_file, want_data;
  };
  const std::vector<Case> cases = {
      {"file", pki.ca.cert_file, "", pki.ca.cert_file, ""},
      {"data", "", ca_pem, "", ca_pem},
  };
  std::string bootstrap, corvconfig, certs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clientcmd::api::Config boot = clientcmd::api::NewConfig();
    auto cluster = std::make_shared<clientcmd::api::Cluster>();
    cluster->Server = srv.Url("", true);
    cluster->CertificateAuthority = c.ca_file;
    cluster->CertificateAuthorityData = c.ca_data;
    boot.Clusters["c"] = cluster;
    boot.AuthInfos["u"] = std::make_shared<clientcmd::api::AuthInfo>();
    auto ctx = std::make_shared<clientcmd::api::Context>();
    ctx->Cluster = "c";
    ctx->AuthInfo = "u";
    boot.Contexts["x"] = ctx;
    boot.CurrentContext = "x";
    const std::string dir = d.path() + "/" + c.name;
    bootstrap = dir + "/bootstrap.conf";
    corvconfig = dir + "/corvconfig";
    certs = dir + "/certs";
    ASSERT_TRUE(clientcmd::WriteToFile(boot, bootstrap).ok());

    const int before = requests;
    base::Status st = BootstrapClientCert(corvconfig, bootstrap, certs, "node1", {});
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(requests, before + 1);
    EXPECT_EQ(*base::ReadFile(certs + "/corvlet-client.crt"), signed_pem);
    EXPECT_EQ(TempDir::Mode(certs + "/corvlet-client.key"), 0600);
    auto written = clientcmd::LoadFromFile(corvconfig);
    ASSERT_TRUE(written.ok()) << written.status().message();
    EXPECT_EQ(written->CurrentContext, "default-context");
    ASSERT_TRUE(written->Clusters.contains("default-cluster"));
    const auto& wc = *written->Clusters.at("default-cluster");
    EXPECT_EQ(wc.Server, srv.Url("", true));
    EXPECT_EQ(wc.CertificateAuthority, c.want_file);
    EXPECT_EQ(wc.CertificateAuthorityData, c.want_data);
    ASSERT_TRUE(written->AuthInfos.contains("default-auth"));
    EXPECT_EQ(written->AuthInfos.at("default-auth")->ClientCertificate, certs + "/corvlet-client.crt");
    EXPECT_EQ(written->AuthInfos.at("default-auth")->ClientKey, certs + "/corvlet-client.key");
    ASSERT_TRUE(written->Contexts.contains("default-context"));
    EXPECT_EQ(written->Contexts.at("default-context")->Namespace, "default");
  }
  ASSERT_FALSE(HasFailure());
  const int asked = requests;

  // The client configuration exists: nothing is asked for again.
  ASSERT_TRUE(BootstrapClientCert(corvconfig, bootstrap, certs, "node1", {}).ok());
  EXPECT_EQ(requests, asked);

  // No client configuration can be written where a file stands for its
  // directory: the certificate goes, the key stays.
  fs::remove(certs + "/corvlet-client.crt");
  std::ofstream(d.path() + "/blocked") << "";
  EXPECT_FALSE(BootstrapClientCert(d.path() + "/blocked/corvconfig", bootstrap, certs, "node1", {}).ok());
  EXPECT_EQ(requests, asked + 1);
  EXPECT_FALSE(fs::exists(certs + "/corvlet-client.crt"));
  EXPECT_TRUE(fs::exists(certs + "/corvlet-client.key"));
}

// The API client's certificate is the manager's current one at each new
// connection: a server that asks for one sees the rotated certificate
// without the client being made again.
TEST(CorvletClientCertificate, EachHandshakeTakesTheCurrentPair) {
  namespace bt = ::unicorv::base::http::testing;
  bt::TestPki pki;
  bt::KeyCert second = bt::MakeCert(pki.dir, "client-b", "client-b", &pki.ca, "", false);
  struct FreeSecond {
    bt::KeyCert* kc;
    ~FreeSecond() {
      EVP_PKEY_free(kc->key);
      X509_free(kc->cert);
    }
  } free_second{&second};
  base::http::ServerOptions so;
  so.tls = base::http::TlsFiles{.cert_file = pki.server.cert_file, .key_file = pki.server.key_file,
                                .trusted_ca_file = pki.ca.cert_file, .request_client_cert = true};
  bt::TestServer srv(
      [](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
        auto res = bt::Text(200, r.conn.peer_cert_common_names.empty() ? "nobody" : r.conn.peer_cert_common_names[0]);
        if (r.msg.target() == "/close") res.set(base::http::bh::field::connection, "close");
        (void)w.Send(std::move(res));
      },
      so);
  ASSERT_TRUE(srv.error.ok()) << srv.error.message();

  base::Mutex mu;
  std::optional<pkg::corvlet::certificate::TLSCertificate> current;
  auto use = [&](const bt::KeyCert* kc) {
    base::MutexLock l(mu);
    if (!kc) {
      current.reset();
      return;
    }
    current = pkg::corvlet::certificate::TLSCertificate{.cert_pem = *base::ReadFile(kc->cert_file),
                                                        .key_pem = *base::ReadFile(kc->key_file)};
  };
  client::rest::Config config;
  config.Host = "https://" + srv.addr;
  config.CAFile = pki.ca.cert_file;
  ASSERT_TRUE(UpdateTransport(config, [&] {
                base::MutexLock l(mu);
                return current;
              }).ok());
  EXPECT_TRUE(config.CAFile.empty());  // the CA lives in the transport now
  EXPECT_EQ(UpdateTransport(config, {}).message(), "there is already a transport configured");

  auto who = [&](const std::string& path = "/") -> std::string {
    auto res = config.Transport->Do({.method = "GET", .url = "https://" + srv.addr + path});
    if (!res.ok()) return "error: " + std::string(res.status().message());
    return *client::rest::ReadAll(*res->body);
  };
  EXPECT_EQ(who("/close"), "nobody");  // no pair yet: the request goes without one
  use(&pki.client);
  EXPECT_EQ(who(), "client-a");
  use(&second);  // rotated: the open connection keeps its pair, the next takes the new one
  EXPECT_EQ(who("/close"), "client-a");
  EXPECT_EQ(who(), "client-b");
}

}  // namespace
}  // namespace unicorv::cmd::corvlet::app
