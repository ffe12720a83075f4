/*
 * Supplies the controller manager's starting options and checks the controller names chosen in
 * them. NewCMServer returns a filled record by value, which the caller can change freely. Validate
 * reads only the Controllers list of such a record and compares it with the names it is given, so
 * other values pass through unchecked.
 */
#include "cmd/corv-controller-manager/app/options/options.h"

#include <fmt/format.h>

#include <set>

#include "base/strings/quote.h"

namespace unicorv::cmd::corv_controller_manager::app::options {

// The configuration is entered inline without a key of its own, while the other two members are
// keyed.
UNICORV_RECORD(CMServer,
    UNICORV_INLINE(CorvControllerManagerConfiguration),
    UNICORV_FIELD(Master, "master"),
    UNICORV_FIELD(Corvconfig, "corvconfig"))

namespace {

componentconfig::Duration D(std::chrono::nanoseconds d) { return componentconfig::Span(d); }

// The resources the garbage collector leaves alone by default.
std::vector<componentconfig::GroupResource> GCIgnored() {
  // Entries name a group and a resource but no version. The garbage collector's start function
  // copies them into the set of resources its collector ignores.
  return {{"extensions", "replicationcontrollers"}, {"", "bindings"}, {"", "componentstatuses"}, {"", "events"},
          {"authentication.cvz.internal", "tokenreviews"}, {"authorization.cvz.internal", "subjectaccessreviews"},
          {"authorization.cvz.internal", "selfsubjectaccessreviews"},
          {"authorization.cvz.internal", "localsubjectaccessreviews"},
          {"apiregistration.cvz.internal", "apiservices"}, {"apiextensions.cvz.internal", "customresourcedefinitions"}};
}

}  // namespace

CMServer NewCMServer() {
  using namespace std::chrono_literals;
  CMServer s;
  // `c`, and `r` further down, are references into `s`, so what is set through them is in the
  // returned record.
  auto& c = s.CorvControllerManagerConfiguration;
  c.GCIgnoredResources = GCIgnored();
  c.Controllers = {"*"};
  c.Port = 10252;
  c.Address = "127.0.0.1";  // health, metrics and configuration on loopback only
  // The Concurrent values are worker counts: ConcurrentDaemonSetSyncs, for one, reaches the daemon
  // set controller as two workers.
  c.ConcurrentEndpointSyncs = 5;
  c.ConcurrentServiceSyncs = 1;
  c.ConcurrentRCSyncs = 5;
  c.ConcurrentRSSyncs = 5;
  c.ConcurrentDaemonSetSyncs = 2;
  c.ConcurrentJobSyncs = 5;
  c.ConcurrentResourceQuotaSyncs = 5;
  c.ConcurrentDeploymentSyncs = 5;
  c.ConcurrentNamespaceSyncs = 10;
  c.ConcurrentSATokenSyncs = 5;
  c.LookupCacheSizeForRC = 4096;
  c.LookupCacheSizeForRS = 4096;
  c.LookupCacheSizeForDaemonSet = 1024;
  c.ServiceSyncPeriod = D(5min);
  c.RouteReconciliationPeriod = D(10s);
  c.ResourceQuotaSyncPeriod = D(5min);
  c.NamespaceSyncPeriod = D(5min);
  c.PVClaimBinderSyncPeriod = D(15s);
  c.HorizontalPodAutoscalerSyncPeriod = D(30s);
  c.HorizontalPodAutoscalerUpscaleForbiddenWindow = D(3min);
  c.HorizontalPodAutoscalerDownscaleForbiddenWindow = D(5min);
  c.DeploymentControllerSyncPeriod = D(30s);
  c.MinResyncPeriod = D(12h);
  c.RegisterRetryCount = 10;
  c.PodEvictionTimeout = D(5min);
  // The grace period has to span several monitor rounds, or one late node status would count as a
  // failure. Here 40 seconds cover eight rounds of 5 seconds.
  c.NodeMonitorGracePeriod = D(40s);
  c.NodeStartupGracePeriod = D(60s);
  c.NodeMonitorPeriod = D(5s);
  c.ClusterName = "corvane";
  // For IPv4 a /24 gives each node 256 addresses, and a /16 cluster range then divides into 256
  // such blocks.
  c.NodeCIDRMaskSize = 24;
  c.ConfigureCloudRoutes = true;
  c.TerminatedPodGCThreshold = 12500;
  c.VolumeConfiguration.EnableHostPathProvisioning = false;
  c.VolumeConfiguration.EnableDynamicProvisioning = true;
  auto& r = c.VolumeConfiguration.PersistentVolumeRecyclerConfiguration;
  r.MaximumRetry = 3;
  r.MinimumTimeoutNFS = 300;
  r.IncrementTimeoutNFS = 30;
  r.MinimumTimeoutHostPath = 60;
  r.IncrementTimeoutHostPath = 30;
  c.VolumeConfiguration.FlexVolumePluginDir = "/usr/libexec/corvane/corvlet-plugins/volume/exec/";
  c.ContentType = "application/vnd.corvane.protobuf";
  c.CorvAPIQPS = 20.0f;
  c.CorvAPIBurst = 30;
  // These must keep falling in size. A leader that cannot renew gives up after 10 seconds, before
  // its 15-second lease runs out and another may take it, and a retry every 2 seconds leaves room
  // for about five tries.
  c.LeaderElection.LeaseDuration = D(15s);
  c.LeaderElection.RenewDeadline = D(10s);
  c.LeaderElection.RetryPeriod = D(2s);
  c.LeaderElection.ResourceLock = "endpoints";
  c.ControllerStartInterval = D(0s);
  c.EnableGarbageCollector = true;
  c.ConcurrentGCSyncs = 20;
  c.ClusterSigningCertFile = "/etc/corvane/ca/ca.pem";
  c.ClusterSigningKeyFile = "/etc/corvane/ca/ca.key";
  // 8760 hours are 365 days of 24 hours.
  c.ClusterSigningDuration = D(8760h);
  c.ReconcilerSyncLoopPeriod = D(60s);
  c.EnableTaintManager = true;
  c.LeaderElection.LeaderElect = true;
  return s;
}

machinery::util::errors::Error Validate(const CMServer& s, const std::vector<std::string>& all_controllers,
                                        const std::vector<std::string>& /*disabled_by_default*/) {
  std::set<std::string> known(all_controllers.begin(), all_controllers.end());
  std::vector<machinery::util::errors::Error> errs;
  for (const auto& entry : s.CorvControllerManagerConfiguration.Controllers) {
    if (entry == "*") continue;
    // Only one dash is removed, so "-ttl" is looked up as "ttl" but "--ttl" as "-ttl". An empty
    // entry stays empty and is looked up like any name. "-*" becomes "*" after the wildcard test
    // above, so it must be a known name to pass.
    std::string name = !entry.empty() && entry[0] == '-' ? entry.substr(1) : entry;
    if (!known.count(name)) {
      // The message quotes the name after the dash is removed, and the loop goes on, so one call
      // reports every unknown entry.
      errs.emplace_back(base::InvalidArgument(base::strings::Quote(name) + " is not in the list of known controllers"));
    }
  }
  return machinery::util::errors::NewAggregate(errs);
}

}  // namespace unicorv::cmd::corv_controller_manager::app::options
