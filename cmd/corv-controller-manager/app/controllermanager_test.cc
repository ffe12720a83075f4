/*
 * Tests the controller manager from its option rules up to the start functions of single
 * controllers, without a real cluster. Small HTTP servers play the API server, RefusingBuilder
 * stands in where a test only needs to know which client was asked for, and a fake clock replaces
 * real waiting in one timing test. Start functions are taken from the real table by name and
 * judged by three things: the returned pair of started flag and error, the client names requested,
 * and the captured log lines. Tests that start real controllers request the stop and then call
 * JoinAll before their locals go.
 */
#include "cmd/corv-controller-manager/app/controllermanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/test_util.h"
#include "base/stop.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "base/tls/pem.h"
#include "client/util/workqueue/rate_limiter.h"
#include "cmd/corv-controller-manager/app/controller_context.h"
#include "cmd/corv-controller-manager/app/core_controllers.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::cmd::corv_controller_manager::app {
namespace {

TEST(ControllerTable, KnownNamesAndTheEnableRule) {
  auto known = KnownControllers();
  // The 25 entries of the table plus "serviceaccount-token". Adding or removing a controller has
  // to change this number too.
  EXPECT_EQ(known.size(), 26u);
  EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
  // The count is read as a boolean, so this shows that the name is there, not that it is there
  // once.
  EXPECT_TRUE(std::count(known.begin(), known.end(), "serviceaccount-token"));

  const auto& off = ControllersDisabledByDefault();
  // The rows come in pairs that differ in one point. {"*", "-node"} and {"-node", "*"} both refuse
  // "node", so the star's place does not matter; {"node", "-node"} allows it, so among explicit
  // entries the first decides. Naming "bootstrapsigner" turns it on but does nothing for
  // "tokencleaner", which stays off by default even beside a star.
  struct {
    std::vector<std::string> controllers;
    const char* name;
    bool want;
  } cases[] = {
      {{"*"}, "node", true},
      {{"*"}, "bootstrapsigner", false},
      {{"*", "-node"}, "node", false},
      {{"-node", "*"}, "node", false},
      {{"node", "-node"}, "node", true},
      {{"bootstrapsigner"}, "bootstrapsigner", true},
      {{"bootstrapsigner"}, "replicaset", false},
      {{"*", "bootstrapsigner"}, "bootstrapsigner", true},
      {{"*", "bootstrapsigner"}, "tokencleaner", false},
      {{}, "replicaset", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsControllerEnabled(c.name, off, c.controllers), c.want)
        << c.name << " with " << ::testing::PrintToString(c.controllers);
  }
}

TEST(Options, DefaultsAndValidation) {
  auto s = options::NewCMServer();
  const auto& c = s.CorvControllerManagerConfiguration;
  EXPECT_TRUE(c.LeaderElection.LeaderElect);
  EXPECT_EQ(c.LeaderElection.ResourceLock, "endpoints");
  EXPECT_EQ(c.Port, 10252);
  EXPECT_FALSE(c.EnableProfiling);
  // An error converts to true when it is set, so EXPECT_FALSE here says that the defaults pass
  // validation.
  EXPECT_FALSE(options::Validate(s, KnownControllers(), {}));

  // One leading "-" is taken off before the lookup and no more: "--node" is looked up as "-node",
  // and both "-" and "" as the empty name. Names are quoted with escapes, so a quote or line break
  // in one cannot break up the message. Two bad names give one bracketed list, in the order of the
  // options.
  struct {
    std::vector<std::string> controllers;
    const char* want;
  } cases[] = {
      {{"*", "-node", "bootstrapsigner"}, ""},
      {{"-nosuch"}, "\"nosuch\" is not in the list of known controllers"},
      {{"--node"}, "\"-node\" is not in the list of known controllers"},
      {{"-"}, "\"\" is not in the list of known controllers"},
      {{""}, "\"\" is not in the list of known controllers"},
      {{"serviceaccount-token", "-serviceaccount-token"}, ""},
      {{"a\"b\n"}, "\"a\\\"b\\n\" is not in the list of known controllers"},
      {{"a", "b"}, "[\"a\" is not in the list of known controllers, \"b\" is not in the list of known controllers]"},
  };
  for (const auto& tc : cases) {
    // The same `s` serves all rows, as the assignment replaces the whole list. A row that wants ""
    // expects no error, whose text is empty.
    s.CorvControllerManagerConfiguration.Controllers = tc.controllers;
    EXPECT_EQ(options::Validate(s, KnownControllers(), {}).Text(), tc.want);
  }
}

// The defaults a controller reads its workers, periods and switches from.
TEST(Options, DefaultValues) {
  using namespace std::chrono_literals;
  const auto s = options::NewCMServer();
  const auto& c = s.CorvControllerManagerConfiguration;
  // Brings any chrono value to a plain nanosecond count, so that periods fit the same integer
  // table as worker counts: ns(10s) is 10000000000.
  const auto ns = [](auto d) { return std::chrono::nanoseconds(d).count(); };
  struct {
    const char* field;
    int64_t got, want;
  } numbers[] = {
      {"ConcurrentEndpointSyncs", c.ConcurrentEndpointSyncs, 5},
      {"ConcurrentRSSyncs", c.ConcurrentRSSyncs, 5},
      {"ConcurrentRCSyncs", c.ConcurrentRCSyncs, 5},
      {"ConcurrentServiceSyncs", c.ConcurrentServiceSyncs, 1},
      {"ConcurrentResourceQuotaSyncs", c.ConcurrentResourceQuotaSyncs, 5},
      {"ConcurrentDeploymentSyncs", c.ConcurrentDeploymentSyncs, 5},
      {"ConcurrentDaemonSetSyncs", c.ConcurrentDaemonSetSyncs, 2},
      {"ConcurrentJobSyncs", c.ConcurrentJobSyncs, 5},
      {"ConcurrentNamespaceSyncs", c.ConcurrentNamespaceSyncs, 10},
      {"ConcurrentSATokenSyncs", c.ConcurrentSATokenSyncs, 5},
      {"ConcurrentGCSyncs", c.ConcurrentGCSyncs, 20},
      {"TerminatedPodGCThreshold", c.TerminatedPodGCThreshold, 12500},
      {"NodeCIDRMaskSize", c.NodeCIDRMaskSize, 24},
      {"CorvAPIBurst", c.CorvAPIBurst, 30},
      {"MaximumRetry", c.VolumeConfiguration.PersistentVolumeRecyclerConfiguration.MaximumRetry, 3},
      {"MinimumTimeoutNFS", c.VolumeConfiguration.PersistentVolumeRecyclerConfiguration.MinimumTimeoutNFS, 300},
      {"IncrementTimeoutNFS", c.VolumeConfiguration.PersistentVolumeRecyclerConfiguration.IncrementTimeoutNFS, 30},
      {"MinimumTimeoutHostPath", c.VolumeConfiguration.PersistentVolumeRecyclerConfiguration.MinimumTimeoutHostPath, 60},
      {"IncrementTimeoutHostPath", c.VolumeConfiguration.PersistentVolumeRecyclerConfiguration.IncrementTimeoutHostPath,
       30},
      {"NodeSyncPeriod", c.NodeSyncPeriod.Duration.nanos, 0},
      {"RouteReconciliationPeriod", c.RouteReconciliationPeriod.Duration.nanos, ns(10s)},
      {"ResourceQuotaSyncPeriod", c.ResourceQuotaSyncPeriod.Duration.nanos, ns(5min)},
      {"NamespaceSyncPeriod", c.NamespaceSyncPeriod.Duration.nanos, ns(5min)},
      {"PVClaimBinderSyncPeriod", c.PVClaimBinderSyncPeriod.Duration.nanos, ns(15s)},
      {"MinResyncPeriod", c.MinResyncPeriod.Duration.nanos, ns(12h)},
      {"HorizontalPodAutoscalerSyncPeriod", c.HorizontalPodAutoscalerSyncPeriod.Duration.nanos, ns(30s)},
      {"HorizontalPodAutoscalerUpscaleForbiddenWindow", c.HorizontalPodAutoscalerUpscaleForbiddenWindow.Duration.nanos,
       ns(3min)},
      {"HorizontalPodAutoscalerDownscaleForbiddenWindow",
       c.HorizontalPodAutoscalerDownscaleForbiddenWindow.Duration.nanos, ns(5min)},
      {"PodEvictionTimeout", c.PodEvictionTimeout.Duration.nanos, ns(5min)},
      {"NodeMonitorGracePeriod", c.NodeMonitorGracePeriod.Duration.nanos, ns(40s)},
      {"NodeStartupGracePeriod", c.NodeStartupGracePeriod.Duration.nanos, ns(60s)},
      {"NodeMonitorPeriod", c.NodeMonitorPeriod.Duration.nanos, ns(5s)},
      {"ClusterSigningDuration", c.ClusterSigningDuration.Duration.nanos, ns(8760h)},
      {"ReconcilerSyncLoopPeriod", c.ReconcilerSyncLoopPeriod.Duration.nanos, ns(60s)},
      {"ControllerStartInterval", c.ControllerStartInterval.Duration.nanos, 0},
      {"LeaseDuration", c.LeaderElection.LeaseDuration.Duration.nanos, ns(15s)},
      {"RenewDeadline", c.LeaderElection.RenewDeadline.Duration.nanos, ns(10s)},
      {"RetryPeriod", c.LeaderElection.RetryPeriod.Duration.nanos, ns(2s)},
  };
  // The field name goes into the failure message; without it a mismatch would show two bare
  // numbers and no hint of the row.
  for (const auto& n : numbers) EXPECT_EQ(n.got, n.want) << n.field;
  // An exact comparison of floats works here because 20 has an exact binary form.
  EXPECT_EQ(c.CorvAPIQPS, 20.0f);
  EXPECT_EQ(c.Controllers, std::vector<std::string>{"*"});
  EXPECT_EQ(c.ClusterName, "corvane");
  EXPECT_EQ(c.ContentType, "application/vnd.corvane.protobuf");
  EXPECT_EQ(c.ClusterSigningCertFile, "/etc/corvane/ca/ca.pem");
  EXPECT_EQ(c.ClusterSigningKeyFile, "/etc/corvane/ca/ca.key");
  EXPECT_EQ(c.VolumeConfiguration.FlexVolumePluginDir, "/usr/libexec/corvane/corvlet-plugins/volume/exec/");
  EXPECT_TRUE(c.ServiceAccountKeyFile.empty());
  EXPECT_TRUE(c.ConfigureCloudRoutes);
  EXPECT_TRUE(c.EnableGarbageCollector);
  EXPECT_TRUE(c.EnableTaintManager);
  EXPECT_TRUE(c.VolumeConfiguration.EnableDynamicProvisioning);
  EXPECT_FALSE(c.VolumeConfiguration.EnableHostPathProvisioning);
  EXPECT_FALSE(c.UseServiceAccountCredentials);
  EXPECT_FALSE(c.AllocateNodeCIDRs);
  // Pins how many resources are ignored, not which ones; a swap of one for another would pass.
  EXPECT_EQ(c.GCIgnoredResources.size(), 10u);
}

TEST(StartControllers, DisabledSkippedAndTheFirstErrorStopsTheRest) {
  // No key file is set in the default options, so the token controller that StartControllers runs
  // first is skipped with a warning and the table gets its turn. The start interval is 0 by
  // default, so the test does not wait between entries.
  ControllerContext ctx;
  ctx.Options = options::NewCMServer();
  ctx.Options.CorvControllerManagerConfiguration.Controllers = {"*", "-b"};
  std::vector<std::string> called;
  // Makes a start function that records its name and returns a fixed outcome. `called` is captured
  // by reference because the list is read afterwards; the rest is copied, since the parameters are
  // gone by the time the function runs.
  auto rec = [&](std::string name, bool started, Error err) -> InitFunc {
    return [&called, name, started, err](const ControllerContext&) {
      called.push_back(name);
      return std::pair<bool, Error>{started, err};
    };
  };
  // One entry for each way through the loop: "a" declines, "aa" starts, "b" is switched off by
  // "-b", "c" fails and "d" must not be reached. The map sorts by name, and that fixes the order
  // the checks below rely on.
  std::map<std::string, InitFunc> table{{"a", rec("a", false, {})},
                                        {"aa", rec("aa", true, {})},
                                        {"b", rec("b", true, {})},
                                        {"c", rec("c", true, Error(base::Internal("broken")))},
                                        {"d", rec("d", true, {})}};
  // StartControllers writes its "Starting" lines at level 1; at a lower verbosity they would be
  // missing from the capture.
  base::testing::ScopedVerbosity v(1);
  base::testing::LogCapture log;
  Error err = StartControllers(ctx, table);
  EXPECT_EQ(err.Text(), "broken");
  // "b" is absent because it is disabled, "d" because the error of "c" ended the loop before it.
  EXPECT_EQ(called, (std::vector<std::string>{"a", "aa", "c"}));
  // What an operator reads of each entry, in the table's order.
  std::vector<std::string> lines;
  for (const auto& l : log.Lines()) {
    // Drops the token controller's own warning, which comes before the table and is not part of
    // what is compared.
    if (l.find("\"serviceaccount-token\"") == std::string::npos) lines.push_back(l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Starting \"a\"", "Skipping \"a\"", "Starting \"aa\"", "Started \"aa\"",
                                             "\"b\" is disabled", "Starting \"c\"", "Error starting \"c\""}));
}

TEST(ControllerManagerRun, RefusesUnknownControllersAndUnreachableConfiguration) {
  auto s = options::NewCMServer();
  s.CorvControllerManagerConfiguration.Controllers = {"nosuch"};
  std::stop_source stop;
  // Validation comes first in Run and its message is returned with nothing put in front, hence the
  // comparison of the whole text.
  EXPECT_EQ(app::Run(s, stop.get_token()).message(), "\"nosuch\" is not in the list of known controllers");

  // No server named and no configuration file: an error, not a fatal.
  s = options::NewCMServer();
  s.Corvconfig = "/nonexistent/corvconfig";
  EXPECT_FALSE(app::Run(s, stop.get_token()).ok());
}

// A setting that cannot be used ends the run before any request is sent,
// and its error says which step refused it.
TEST(ControllerManagerRun, UnusableSettingsSayWhichStepRefusedThem) {
  struct Case {
    std::string name;
    std::function<void(options::CMServer&)> set;
    std::string message;
  };
  // The rows fail at different depths. A burst of 0 is refused while the first client is built,
  // and the lock kind only after the clients exist. The second row also needs leader election to
  // be on, which it is by default; otherwise no lock would be made.
  const std::vector<Case> cases = {
      {"no burst for the client's rate", [](options::CMServer& s) { s.CorvControllerManagerConfiguration.CorvAPIBurst = 0; },
       "Invalid API configuration: token bucket with rate"},
      {"unknown lock kind",
       [](options::CMServer& s) { s.CorvControllerManagerConfiguration.LeaderElection.ResourceLock = "configmap"; },
       "error creating lock: Invalid lock-type configmap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = options::NewCMServer();
    s.Master = "http://127.0.0.1:1";  // never dialled: the run stops first
    // Should a run get as far as the HTTP port after all, the system picks a free one instead of
    // the default 10252, which may be taken on the test machine.
    s.CorvControllerManagerConfiguration.Port = 0;
    c.set(s);
    std::stop_source stop;
    base::Status st = app::Run(s, stop.get_token());
    // rfind with position 0 can match only at the very start, so this is a prefix test. What
    // follows the prefix is left open, because the lower layer words it.
    EXPECT_EQ(st.message().rfind(c.message, 0), 0u) << st.message();
  }
}

// The token controller starts first; until it has its key and root CA no
// controller of the table is started.
TEST(StartServiceAccountTokenController, SwitchesAndUnusableFiles) {
  base::testing::TempDir tmp("token_controller");
  // Writes the text into the temporary directory and returns the full path. The stream is a
  // temporary, so it is flushed and closed at the end of its statement, before the path is used.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(tmp.path() + "/" + name) << text;
    return tmp.path() + "/" + name;
  };
  // A real key made for this run: the two root CA rows must get past reading the key, or they
  // would fail with the key's error instead of the one they are about.
  auto key = base::tls::NewECKey("P-256");
  ASSERT_TRUE(key.ok());
  const std::string key_file = write("sa.key", *base::tls::KeyPEM(key->get()));
  const std::string no_cert = write("ca.crt", "no certificate here\n");
  const std::string missing = tmp.path() + "/missing";

  // `started` is true in the rows with an error: the controller was wanted and tried, and then
  // failed. False means that it was passed over, which is not an error and leaves a warning.
  // Prefixes are enough for the errors, as their ends depend on the system or the parser.
  struct {
    const char* what;
    std::vector<std::string> controllers;
    std::string key_file, root_ca_file;
    bool started;
    std::string error;  // a prefix; "" for none
    std::string warning;
  } cases[] = {
      {"switched off", {"*", "-serviceaccount-token"}, key_file, "", false, "", "\"serviceaccount-token\" is disabled"},
      {"no key", {"*"}, "", "", false, "", "\"serviceaccount-token\" is disabled because there is no private key"},
      {"unreadable key", {"*"}, missing, "", true, "error reading key for service account token controller: ", ""},
      {"unreadable root CA", {"*"}, key_file, missing, true, "error reading root-ca-file at " + missing + ": ", ""},
      {"root CA without a certificate", {"*"}, key_file, no_cert, true, "error parsing root-ca-file at " + no_cert + ": ",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::testing::LogCapture log;
    ControllerContext ctx;
    ctx.Options = options::NewCMServer();
    auto& o = ctx.Options.CorvControllerManagerConfiguration;
    o.Controllers = c.controllers;
    o.ServiceAccountKeyFile = c.key_file;
    o.RootCAFile = c.root_ca_file;
    client::rest::Config config;
    config.Host = "http://127.0.0.1:1";
    ctx.RootClientBuilder = std::make_shared<const pkg::controller::SimpleControllerClientBuilder>(config);
    ctx.ClientBuilder = ctx.RootClientBuilder;
    auto [started, err] = StartServiceAccountTokenController(ctx);
    EXPECT_EQ(started, c.started);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
      // Nothing of the table starts after it.
      bool called = false;
      // A single harmless entry, enabled by the "*" that these rows carry. It would be called if
      // StartControllers went on past the token controller's error.
      std::map<std::string, InitFunc> table{{"endpoint", [&](const ControllerContext&) {
                                               called = true;
                                               return std::pair<bool, Error>{true, {}};
                                             }}};
      // Runs the token controller a second time, now through StartControllers, and expects its
      // error to come back with nothing put in front.
      EXPECT_TRUE(StartControllers(ctx, table).Text().starts_with(c.error));
      EXPECT_FALSE(called);
    }
    if (!c.warning.empty()) {
      auto lines = log.Lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.warning), lines.end());
    }
  }
}

// A provider that counts its initialisations.
struct CountingCloud final : pkg::cloudprovider::Interface {
  // Static because the provider itself is made inside the registered factory and owned by the
  // context, where the test cannot count it beforehand. The value is never reset, so another test
  // that initialises this provider would go on from the number left here.
  static inline std::atomic<int> initialized{0};
  // Kept as an untyped address: the test asks only whether it was the root builder, and never
  // calls through it.
  static inline std::atomic<const void*> builder{nullptr};
  pkg::cloudprovider::Clusters* GetClusters() override { return nullptr; }
  void Initialize(pkg::controller::ControllerClientBuilder* b) override {
    ++initialized;
    builder = b;
  }
  pkg::cloudprovider::Instances* GetInstances() override { return nullptr; }
  pkg::cloudprovider::LoadBalancer* GetLoadBalancer() override { return nullptr; }
  std::string ProviderName() override { return "counting"; }
  pkg::cloudprovider::Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& n, const std::vector<std::string>& s) override {
    return {n, s};
  }
  pkg::cloudprovider::Zones* GetZones() override { return nullptr; }
};

// A healthy API server that serves pods in the core group only.
base::http::Handler DiscoveryServer() {
  // Serves the discovery path from end to end: "/healthz" lets the wait finish, "/api" and "/apis"
  // name the versions and groups, and "/api/v1" lists the one resource. With no groups under
  // "/apis" nothing further is asked for.
  return [](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    namespace bh = base::http::bh;
    static const std::map<std::string, std::string> bodies{
        {"/healthz", "ok"},
        {"/api", R"({"kind":"APIVersions","versions":["v1"]})"},
        {"/apis", R"({"kind":"APIGroupList","apiVersion":"v1","groups":[]})"},
        {"/api/v1", R"({"kind":"APIResourceList","apiVersion":"v1","groupVersion":"v1","resources":[)"
                    R"({"name":"pods","namespaced":true,"kind":"Pod","verbs":["get"]}]})"}};
    // Matched by the whole request target, so a path with a query string would not be found.
    // Unknown targets get a 404 with an empty JSON object.
    auto it = bodies.find(std::string(r.msg.target()));
    base::http::Response res{it == bodies.end() ? bh::status::not_found : bh::status::ok, 11};
    res.set(bh::field::content_type, "application/json");
    res.body() = it == bodies.end() ? "{}" : it->second;
    (void)w.Send(std::move(res));
  };
}

// An API server that is not healthy yet is asked again each second, and
// nothing of what it serves is read until it is.
TEST(GetAvailableResources, WaitsForAHealthyServer) {
  namespace bh = base::http::bh;
  // Guards the counter and the list, which the server's handler writes while the test's thread
  // waits on them.
  base::Mutex mu;
  base::CondVar cv;
  int health_checks = 0;
  std::vector<std::string> other;
  base::http::testing::TestServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      if (r.msg.target() == "/healthz") {
        ++health_checks;
      } else {
        // Collects whatever is asked besides the health check, so a failure can print the paths
        // that came too early.
        other.emplace_back(r.msg.target());
      }
    }
    cv.NotifyAll();
    (void)w.Send(base::http::testing::Text(500, "not yet"));
  });
  ASSERT_TRUE(server.error.ok()) << server.error.message();
  client::rest::Config config;
  config.Host = server.Url("");
  pkg::controller::SimpleControllerClientBuilder root(config);
  base::testing::LogCapture log;
  std::stop_source stop;
  // Starts as an error because a Result has to hold something before the thread assigns it. The
  // thread writes it and the test reads it only after join(), so it needs no lock.
  base::Result<ResourceSet> got = base::Internal("not returned");
  std::thread t([&] { got = GetAvailableResources(root, stop.get_token()); });
  {
    base::MutexLock l(mu);
    // Two checks are the least that shows a retry. The real clock is used here, so the second
    // comes about a second after the first.
    cv.Wait(l, [&]() REQUIRES(mu) { return health_checks >= 2; });
  }
  // Ends the wait early: without the stop the join below would take until the ten-second limit.
  stop.request_stop();
  t.join();
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(log.Has("Server isn't healthy yet.  Waiting a little while."));
  // The caller's thread has ended, but the server is still up, so its list is read under the lock
  // as before.
  base::MutexLock l(mu);
  EXPECT_TRUE(other.empty()) << ::testing::PrintToString(other);
}

// The ten seconds are counted by the clock, not in tries: against a server
// whose health check takes four seconds to fail, tries go at 0 s, at the
// first whole second after each one ends (5 s) and once more at the limit
// (10 s), and then the wait fails.
TEST(GetAvailableResources, SlowAnswersDoNotStretchTheWait) {
  // Shared with the server's handler, which moves it on; no real time has to pass for the ten
  // seconds.
  base::clock::FakeClock clk;
  std::atomic<int> health_checks{0};
  base::http::testing::TestServer server([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    if (r.msg.target() == "/healthz") {
      ++health_checks;
      // Time moves while the request is under way, as if the server had taken four seconds to
      // answer.
      clk.Step(std::chrono::seconds(4));
    }
    (void)w.Send(base::http::testing::Text(500, "not yet"));
  });
  ASSERT_TRUE(server.error.ok()) << server.error.message();
  client::rest::Config config;
  config.Host = server.Url("");
  pkg::controller::SimpleControllerClientBuilder root(config);
  std::stop_source stop;
  base::Result<ResourceSet> got = base::Internal("not returned");
  std::thread t([&] { got = GetAvailableResources(root, stop.get_token(), clk); });
  // The first try ends at 4 s and sleeps until 5 s; the second ends at 9 s and sleeps until the
  // limit at 10 s. These are the two pauses. The third try ends at 14 s, past the limit, and
  // returns the error without sleeping, so a third pass here would wait for a sleeper that never
  // comes.
  for (int pause = 0; pause < 2; ++pause) {
    // Waits until the call is really asleep before moving the clock. A step taken earlier would be
    // counted as part of the try and shift the schedule.
    clk.BlockUntilWaiters(1);
    clk.Step(std::chrono::seconds(1));
  }
  t.join();
  // Exactly three: a wait that counted ten tries, or made up for the seconds missed, would ask
  // more often.
  EXPECT_EQ(health_checks.load(), 3);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "failed to get api versions from server: timed out waiting for the condition");
}

TEST(CreateControllerContext, ServedResourcesAndOneCloudProvider) {
  // The factory ignores the configuration stream it is given. It has to be registered before a
  // context is built with the name "counting".
  pkg::cloudprovider::RegisterCloudProvider("counting", [](std::istream*) {
    return base::Result<std::unique_ptr<pkg::cloudprovider::Interface>>(std::make_unique<CountingCloud>());
  });
  base::http::testing::TestServer server(DiscoveryServer());
  ASSERT_TRUE(server.error.ok()) << server.error.message();
  client::rest::Config config;
  config.Host = server.Url("");
  auto root = std::make_shared<const pkg::controller::SimpleControllerClientBuilder>(config);
  std::stop_source stop;

  auto s = options::NewCMServer();
  auto none = CreateControllerContext(s, root, root, stop.get_token());
  ASSERT_TRUE(none.ok()) << none.status().message();
  // No provider is named in the defaults, and that is a success with a null pointer, not an error.
  EXPECT_EQ(none->Cloud, nullptr);
  // The core group is the empty string, so "v1" from the server becomes the triple {"", "v1",
  // "pods"}.
  EXPECT_TRUE(none->Serves({"", "v1", "pods"}));
  EXPECT_FALSE(none->Serves({"apps", "v1beta1", "statefulsets"}));

  // A provider named but not known fails the context, never the controllers
  // one by one.
  s.CorvControllerManagerConfiguration.CloudProvider = "nobody";
  EXPECT_EQ(CreateControllerContext(s, root, root, stop.get_token()).status().message(),
            "cloud provider could not be initialized: unknown cloud provider \"nobody\"");

  // Built and initialised once, with the root builder, and shared by every
  // start function.
  s.CorvControllerManagerConfiguration.CloudProvider = "counting";
  auto ctx = CreateControllerContext(s, root, root, stop.get_token());
  ASSERT_TRUE(ctx.ok()) << ctx.status().message();
  ASSERT_NE(ctx->Cloud, nullptr);
  EXPECT_EQ(ctx->Cloud->ProviderName(), "counting");
  // One initialisation in all: the two earlier contexts, with no provider and with an unknown one,
  // must not have added to the count.
  EXPECT_EQ(CountingCloud::initialized.load(), 1);
  // The same address, not merely an equal builder: the provider gets the very object that the
  // context keeps alive as RootClientBuilder.
  EXPECT_EQ(CountingCloud::builder.load(), static_cast<const void*>(root.get()));
}

// A client builder that hands out nothing: a start function that gets as
// far as asking for its client fails with the builder's error.
class RefusingBuilder final : public pkg::controller::ControllerClientBuilder {
 public:
  base::Result<client::rest::Config> Config(const std::string& name) const override {
    base::MutexLock l(mu_);
    // Recorded before the refusal, so a test can still see which name was asked for although the
    // start failed. The name is also put in the error, which ties an error to its request.
    asked_.push_back(name);
    return base::Unavailable("no client for " + name);
  }
  std::vector<std::string> Asked() const {
    // Returns a copy made under the lock, so the caller can go through it while other threads
    // still ask.
    base::MutexLock l(mu_);
    return asked_;
  }

 private:
  // Mutable, as is the list, because the interface makes Config const while this builder has to
  // note the call.
  mutable base::Mutex mu_;
  mutable std::vector<std::string> asked_ GUARDED_BY(mu_);
};

// Each controller acts as a service account of its own only with both the
// switch and a key: without the key no token controller runs, and a
// service-account builder would wait for tokens that never come.
TEST(ControllersClientBuilder, ServiceAccountsOnlyWithTheSwitchAndAKey) {
  client::rest::Config config;
  config.Host = "http://127.0.0.1:1";  // never dialled: building asks nothing
  auto root = std::make_shared<const pkg::controller::SimpleControllerClientBuilder>(config);
  auto own = client::corvane::Clientset::NewForConfig(config);
  ASSERT_TRUE(own.ok()) << own.status().message();
  struct Case {
    bool use;
    const char* key;
    bool accounts;
  };
  // All four combinations of switch and key; only the last has both. The key path need not exist,
  // since the choice looks only at whether it is empty.
  for (const Case& c : {Case{false, "", false}, Case{true, "", false}, Case{false, "/sa.key", false},
                        Case{true, "/sa.key", true}}) {
    SCOPED_TRACE(std::string(c.use ? "switch on, " : "switch off, ") + (*c.key ? "key" : "no key"));
    auto s = options::NewCMServer();
    s.CorvControllerManagerConfiguration.UseServiceAccountCredentials = c.use;
    s.CorvControllerManagerConfiguration.ServiceAccountKeyFile = c.key;
    auto b = ControllersClientBuilder(s, root, *own);
    ASSERT_TRUE(b.ok()) << b.status().message();
    // The type of the builder tells the two outcomes apart without asking it for a client.
    EXPECT_EQ(dynamic_cast<const pkg::controller::SAControllerClientBuilder*>(b->get()) != nullptr, c.accounts);
    // Otherwise the very same root pointer comes back, not a copy or a wrapper around it.
    EXPECT_EQ(*b == root, !c.accounts);
  }
}

// The group controllers start only while the resource they manage is
// served (bootstrap signer and token cleaner have no gate), and then under
// their own client names.
TEST(GroupStartFunctions, GatesAndClientNames) {
  struct Case {
    const char* controller;
    std::vector<std::tuple<std::string, std::string, std::string>> gate;  // empty: none
    const char* client;
  } cases[] = {
      {"statefulset", {{"apps", "v1beta1", "statefulsets"}}, "statefulset-controller"},
      {"horizontalpodautoscaling", {{"autoscaling", "v1", "horizontalpodautoscalers"}}, "horizontal-pod-autoscaler"},
      {"job", {{"batch", "v1", "jobs"}}, "job-controller"},
      {"cronjob", {{"batch", "v2alpha1", "cronjobs"}}, "cronjob-controller"},
      {"csrsigning", {{"certificates.cvz.internal", "v1beta1", "certificatesigningrequests"}}, "certificate-controller"},
      {"csrapproving", {{"certificates.cvz.internal", "v1beta1", "certificatesigningrequests"}}, "certificate-controller"},
      {"daemonset", {{"extensions", "v1beta1", "daemonsets"}}, "daemon-set-controller"},
      {"deployment", {{"extensions", "v1beta1", "deployments"}}, "deployment-controller"},
      {"replicaset", {{"extensions", "v1beta1", "replicasets"}}, "replicaset-controller"},
      {"disruption", {{"policy", "v1beta1", "poddisruptionbudgets"}}, "disruption-controller"},
      {"bootstrapsigner", {}, "bootstrap-signer"},
      {"tokencleaner", {}, "token-cleaner"},
  };
  const auto table = NewControllerInitializers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    ControllerContext ctx;
    ctx.Options = options::NewCMServer();
    auto builder = std::make_shared<RefusingBuilder>();
    // The refusal ends a start at its first request, so no controller runs and there is nothing to
    // stop or join.
    ctx.ClientBuilder = builder;
    // Served: the other rows' resources, not this one's.
    auto others = std::make_shared<ResourceSet>();
    // Taken out by value, not by row: the signing and approving rows share one gate, so for either
    // of them the resource is missing from `others` although the other row lists it too. Rows
    // without a gate get the full set.
    for (const auto& o : cases) {
      for (const auto& g : o.gate) {
        if (c.gate.empty() || g != c.gate.front()) others->insert(g);
      }
    }
    // The closed gate. The start must decline without an error and before asking for a client.
    // Rows with no gate have nothing to close and skip this half.
    if (!c.gate.empty()) {
      ctx.AvailableResources = others;
      auto [started, err] = table.at(c.controller)(ctx);
      EXPECT_FALSE(started);
      EXPECT_FALSE(err);
      EXPECT_TRUE(builder->Asked().empty());
    }
    // Differs from the set above in the row's own resource alone, so a start that now goes ahead
    // was held back by that resource and nothing else. The signing row also relies on the default
    // options naming both signing files.
    auto served = std::make_shared<ResourceSet>(*others);
    if (!c.gate.empty()) served->insert(c.gate.front());
    ctx.AvailableResources = served;
    auto [started, err] = table.at(c.controller)(ctx);
    // Started is true although the error is set: the gate was passed and the failure came
    // afterwards, from the builder.
    EXPECT_TRUE(started);
    EXPECT_EQ(err.Text(), std::string("no client for ") + c.client);
    // An ASSERT, because front() on an empty vector is undefined and the test must not go on to
    // it.
    ASSERT_FALSE(builder->Asked().empty());
    EXPECT_EQ(builder->Asked().front(), c.client);
  }
}

// Signing needs both cluster signing files named; without one it is
// skipped without a word while approving still starts. Only the disruption
// gate says why it skips.
TEST(GroupStartFunctions, SigningFilesAndTheDisruptionLine) {
  const auto table = NewControllerInitializers();
  ControllerContext ctx;
  ctx.Options = options::NewCMServer();
  auto builder = std::make_shared<RefusingBuilder>();
  ctx.ClientBuilder = builder;
  ctx.AvailableResources = std::make_shared<ResourceSet>(
      ResourceSet{{"certificates.cvz.internal", "v1beta1", "certificatesigningrequests"}});
  // The certificate file keeps its default, so exactly one of the two is missing, and the served
  // resource rules out the gate as the reason for the skip.
  ctx.Options.CorvControllerManagerConfiguration.ClusterSigningKeyFile.clear();
  base::testing::LogCapture log;
  auto [signing, serr] = table.at("csrsigning")(ctx);
  EXPECT_FALSE(signing);
  EXPECT_FALSE(serr);
  EXPECT_TRUE(builder->Asked().empty());
  // Must come before the disruption start below, which does write a line into the same capture.
  EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());
  auto [approving, aerr] = table.at("csrapproving")(ctx);
  EXPECT_TRUE(approving);
  // The whole list is compared: the builder is shared with the signing start, so a request made
  // there would show up as a second entry.
  EXPECT_EQ(builder->Asked(), std::vector<std::string>{"certificate-controller"});

  // The served set still holds only the certificate resource, so the disruption gate is closed.
  auto [disruption, derr] = table.at("disruption")(ctx);
  EXPECT_FALSE(disruption);
  EXPECT_FALSE(derr);
  auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Refusing to start disruption because resource \"poddisruptionbudgets\" in group "
                      "\"policy/v1beta1\" is not available."),
            lines.end())
      << ::testing::PrintToString(lines);
}

// The core controllers ask for their clients under their own names once
// their switches let them start; a switch that is off skips the start
// before any client is asked for.
TEST(CoreStartFunctions, SwitchesAndClientNames) {
  using namespace std::chrono_literals;
  namespace componentconfig = ::unicorv::pkg::apis::componentconfig;
  using Config = componentconfig::CorvControllerManagerConfiguration;
  struct Case {
    const char* controller;
    std::function<void(Config&)> set;
    const char* client;  // "": none asked for
    bool started;
    std::string error;  // "": the builder's refusal for `client`, if any
    std::string line;   // a line the start must log; "" for none checked
  };
  // Fields left out at the end of a row are empty. The two attachdetach rows with a period sit on
  // either side of the limit: 1 s is accepted and goes on to ask for its client, while 999 ms
  // fails before that. Both route rows allocate node ranges, so what stops them is the missing
  // provider in one and the routes switch in the other.
  const std::vector<Case> cases = {
      {"endpoint", nullptr, "endpoint-controller", true},
      {"replicationcontroller", nullptr, "replication-controller", true},
      {"podgc", nullptr, "pod-garbage-collector", true},
      {"resourcequota", nullptr, "resourcequota-controller", true},
      {"namespace", nullptr, "namespace-controller", true},
      {"serviceaccount", nullptr, "service-account-controller", true},
      {"ttl", nullptr, "ttl-controller", true},
      {"service", nullptr, "service-controller", true},
      {"garbagecollector", nullptr, "generic-garbage-collector", true},
      {"garbagecollector", [](Config& c) { c.EnableGarbageCollector = false; }, "", false},
      {"persistentvolume-binder", nullptr, "persistent-volume-binder", true},
      {"attachdetach", nullptr, "attachdetach-controller", true},
      {"attachdetach", [](Config& c) { c.ReconcilerSyncLoopPeriod = componentconfig::Span(1s); },
       "attachdetach-controller", true},
      {"attachdetach", [](Config& c) { c.ReconcilerSyncLoopPeriod = componentconfig::Span(999ms); }, "", true,
       "Duration time must be greater than one second as set via command line option reconcile-sync-loop-period."},
      {"route",
       [](Config& c) {
         c.AllocateNodeCIDRs = true;
         c.ConfigureCloudRoutes = true;
       },
       "", false, "",
       "configure-cloud-routes is set, but no cloud provider specified. Will not configure cloud provider routes."},
      {"route",
       [](Config& c) {
         c.AllocateNodeCIDRs = true;
         c.ConfigureCloudRoutes = false;
       },
       "", false, "",
       "Will not configure cloud provider routes for allocate-node-cidrs: true, configure-cloud-routes: false."},
  };
  const auto table = NewControllerInitializers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    base::testing::LogCapture log;
    ControllerContext ctx;
    ctx.Options = options::NewCMServer();
    // A row with nullptr holds an empty std::function; calling that would throw, hence the test.
    if (c.set) c.set(ctx.Options.CorvControllerManagerConfiguration);
    auto builder = std::make_shared<RefusingBuilder>();
    ctx.ClientBuilder = builder;
    auto [started, err] = table.at(c.controller)(ctx);
    EXPECT_EQ(started, c.started);
    // A row's own error comes first, then the refusal for its client, then none. For example,
    // "ttl" expects "no client for ttl-controller", and the switched-off garbage collector expects
    // an empty text.
    const std::string want_error = !c.error.empty()         ? c.error
                                   : std::string(c.client) != "" ? std::string("no client for ") + c.client
                                                               : "";
    EXPECT_EQ(err.Text(), want_error);
    const auto asked = builder->Asked();
    if (std::string(c.client).empty()) {
      EXPECT_TRUE(asked.empty()) << ::testing::PrintToString(asked);
    } else {
      ASSERT_FALSE(asked.empty());
      // Only the first request is fixed, so a controller that asks for more clients after it would
      // still pass.
      EXPECT_EQ(asked.front(), c.client);
    }
    if (!c.line.empty()) EXPECT_TRUE(log.Has(c.line)) << ::testing::PrintToString(log.Lines());
  }
}

// The discovery server above with some answers replaced.
base::http::Handler DiscoveryServerWith(std::map<std::string, std::pair<int, std::string>> replaced) {
  // The map is captured by value because the handler outlives this call, and the argument with it.
  return [replaced](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    auto it = replaced.find(std::string(r.msg.target()));
    // Paths not replaced go to the healthy server's handler, so a test names just the answers it
    // wants to differ.
    if (it == replaced.end()) return DiscoveryServer()(r, w);
    (void)w.Send(base::http::testing::Text(it->second.first, it->second.second));
  };
}

// The single-node setting (no cloud provider, no ranges): the service
// controller is skipped after its error line, never with an error; the
// node controller starts after both range warnings. A discovery that
// fails for one group hands that to the error handler and the garbage
// collector starts with the rest; one that answers no resource list leaves
// it trying again rather than failing the start.
TEST(CoreStartFunctions, SingleNodeOutcomes) {
  base::http::testing::TestServer server(DiscoveryServer());
  ASSERT_TRUE(server.error.ok()) << server.error.message();
  // Here "/apis" announces the group "apps" and its resource list then fails with 503, while the
  // core list with pods still answers: lists and an error at once.
  base::http::testing::TestServer partial(DiscoveryServerWith(
      {{"/apis",
        {200, R"({"kind":"APIGroupList","apiVersion":"v1","groups":[{"name":"apps","versions":[)"
              R"({"groupVersion":"apps/v1beta1","version":"v1beta1"}],)"
              R"("preferredVersion":{"groupVersion":"apps/v1beta1","version":"v1beta1"}}]})"}},
       {"/apis/apps/v1beta1", {503, "not now"}}}));
  ASSERT_TRUE(partial.error.ok()) << partial.error.message();
  // The core list is the only one that server has, so failing it leaves no list at all, although
  // the health check still passes.
  base::http::testing::TestServer broken(DiscoveryServerWith({{"/api/v1", {503, "not now"}}}));
  ASSERT_TRUE(broken.error.ok()) << broken.error.message();
  client::rest::Config config;
  config.Host = server.Url("");
  auto root = std::make_shared<const pkg::controller::SimpleControllerClientBuilder>(config);
  std::stop_source stop;
  auto ctx = CreateControllerContext(options::NewCMServer(), root, root, stop.get_token());
  ASSERT_TRUE(ctx.ok()) << ctx.status().message();
  const auto table = NewControllerInitializers();
  base::testing::LogCapture log;
  // Looks for part of a line, for messages whose end comes from a parser or the server and is not
  // fixed here.
  auto logged = [&](std::string_view part) {
    auto lines = log.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };

  // With a client to be had the service start gets further than in the table test above, where the
  // builder's refusal ended it, and meets the missing cloud provider.
  auto [service, service_err] = table.at("service")(*ctx);
  EXPECT_FALSE(service);
  EXPECT_FALSE(service_err) << service_err.Text();
  EXPECT_TRUE(log.Has("Failed to start service controller: WARNING: no cloud provider provided, services of type "
                      "LoadBalancer will fail."))
      << ::testing::PrintToString(log.Lines());

  auto [node, node_err] = table.at("node")(*ctx);
  EXPECT_TRUE(node);
  EXPECT_FALSE(node_err) << node_err.Text();
  EXPECT_TRUE(logged("Unsuccessful parsing of cluster CIDR : ")) << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(logged("Unsuccessful parsing of service CIDR : ")) << ::testing::PrintToString(log.Lines());

  // The order matters because one log capture covers both passes: the check that "unable to get
  // any" was not logged holds for the partial server only while the broken one has not yet run.
  for (const auto* api : {&partial, &broken}) {
    SCOPED_TRACE(api == &partial ? "one group fails" : "no resource list");
    client::rest::Config gc_config;
    gc_config.Host = api->Url("");
    // A copy that differs only in the builder, so the collector's discovery goes to the failing
    // server. It shares the stop token and the RunningControllers with the first context, so what
    // starts here is ended by the two calls at the bottom.
    ControllerContext gc_ctx = *ctx;
    gc_ctx.ClientBuilder = std::make_shared<const pkg::controller::SimpleControllerClientBuilder>(gc_config);
    auto [gc, gc_err] = table.at("garbagecollector")(gc_ctx);
    EXPECT_TRUE(gc);
    EXPECT_FALSE(gc_err) << gc_err.Text();
    if (api == &partial) {
      EXPECT_TRUE(logged("unable to get all supported resources from server: ")) << ::testing::PrintToString(log.Lines());
      EXPECT_FALSE(logged("unable to get any supported resources")) << ::testing::PrintToString(log.Lines());
    } else {
      EXPECT_TRUE(logged("unable to get any supported resources from server: ")) << ::testing::PrintToString(log.Lines());
    }
  }

  // The stop has to come first, as JoinAll waits for controllers that end only on it. Both must
  // happen before the test returns, because the servers they talk to are locals.
  stop.request_stop();
  ctx->Running->JoinAll();
}

TEST(StartRoute, TheClusterRangeIsReadBeforeTheSwitches) {
  base::testing::LogCapture log;
  ControllerContext ctx;
  ctx.Options = options::NewCMServer();  // no node ranges allocated, no cluster range
  auto [started, err] = NewControllerInitializers().at("route")(ctx);
  EXPECT_FALSE(started);
  EXPECT_FALSE(err);
  auto lines = log.Lines();
  // Matched by its beginning only, since the parser's own words follow.
  auto warned = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Unsuccessful parsing of cluster CIDR : ");
  });
  auto skipped = std::find(lines.begin(), lines.end(),
                           "Will not configure cloud provider routes for allocate-node-cidrs: false, "
                           "configure-cloud-routes: true.");
  // Both lines must exist before they are compared: find returns end() for a missing one, and a
  // missing second line would then still seem to come after the first.
  ASSERT_NE(warned, lines.end());
  ASSERT_NE(skipped, lines.end());
  // Iterators into one vector compare by position, so this says that the warning was logged
  // earlier.
  EXPECT_LT(warned, skipped);
}

TEST(ResyncPeriod, BetweenOnceAndTwiceTheMinimum) {
  auto s = options::NewCMServer();
  auto f = ResyncPeriod(s);
  std::set<base::clock::Duration> seen;
  // The default minimum is 12 h, so each draw must lie from 12 h up to, but not including, 24 h.
  // Twenty draws make it practically impossible that a working generator gives one value
  // throughout.
  for (int i = 0; i < 20; ++i) {
    auto d = f();
    EXPECT_GE(d, std::chrono::hours(12));
    EXPECT_LT(d, std::chrono::hours(24));
    seen.insert(d);
  }
  EXPECT_GT(seen.size(), 1u) << "every call draws a period of its own";
  s.CorvControllerManagerConfiguration.MinResyncPeriod = {};
  // With a minimum of zero there is nothing to stretch: every multiple of it is zero.
  EXPECT_EQ(ResyncPeriod(s)(), base::clock::Duration(0));
}

namespace workqueue = ::unicorv::client::util::workqueue;

// A controller with the thread-free start form.
struct Startable {
  // The limiter runs from 1 ms to 1 s, but the test adds no item, so the workers just wait in Get
  // until the queue shuts down.
  std::shared_ptr<workqueue::RateLimitingInterface> queue = workqueue::NewRateLimitingQueue(
      std::make_shared<workqueue::ItemExponentialFailureRateLimiter>(std::chrono::milliseconds(1),
                                                                     std::chrono::seconds(1)));
  std::atomic<bool> ended{false};
  std::shared_ptr<pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop) {
    // A worker's loop goes on while its function returns true; Get gives no value once the queue
    // is shut down, and that ends it. The lambdas hold a bare `this`, so the object must be kept
    // alive until on_end has run, which is what the test below checks of LaunchController.
    return pkg::controller::StartWorkers({.cache = "startable",
                                          .workers = workers,
                                          .loops = {{queue, [this] { return queue->Get().has_value(); }}},
                                          .on_end = [this] { ended = true; }},
                                         stop);
  }
};

// One that only has the blocking Run.
struct RunOnly {
  std::atomic<bool> ended{false};
  void Run(int, std::stop_token stop) {
    // Far longer than the test may take, so in practice the stop is what ends it. `ended` is set
    // as the last step, so seeing it true means that Run had finished its work.
    base::SleepFor(stop, std::chrono::hours(1));
    ended = true;
  }
};

// Either form is kept alive and waited for at JoinAll; the start form runs
// on no thread of the controller manager's.
TEST(LaunchController, BothFormsEndAtStopAndAreWaitedFor) {
  RunningControllers running;
  std::stop_source stop;
  auto startable = std::make_shared<Startable>();
  auto run_only = std::make_shared<RunOnly>();
  // Weak pointers watch the controllers without keeping them alive; the strong ones are moved away
  // below, so whatever is still alive afterwards is held by `running`.
  std::weak_ptr<Startable> weak_startable = startable;
  std::weak_ptr<RunOnly> weak_run_only = run_only;
  LaunchController(running, std::move(startable), 2, stop.get_token());
  LaunchController(running, std::move(run_only), 1, stop.get_token());
  EXPECT_FALSE(weak_startable.expired()) << "the started controller was not kept";
  EXPECT_FALSE(weak_run_only.expired()) << "the running controller was not kept";
  // Strong references taken before the stop, because JoinAll may let go of the controllers and the
  // flags still have to be read after it.
  auto s = weak_startable.lock();
  auto r = weak_run_only.lock();
  stop.request_stop();
  running.JoinAll();
  EXPECT_TRUE(s->ended) << "JoinAll returned before the started controller ended";
  // The test never shuts the queue down itself, so this must have come from the started workers on
  // the stop.
  EXPECT_TRUE(s->queue->ShuttingDown());
  EXPECT_TRUE(r->ended) << "JoinAll returned before Run did";
  // With the test's own references gone the objects must be gone too. `running` is still in scope
  // here, so this shows that JoinAll itself released them and not the destructor.
  s.reset();
  r.reset();
  EXPECT_TRUE(weak_startable.expired());
  EXPECT_TRUE(weak_run_only.expired());
}

}  // namespace
}  // namespace unicorv::cmd::corv_controller_manager::app
