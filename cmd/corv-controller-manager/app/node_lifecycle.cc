/*
 * Registers start functions for the node, pod garbage collection and TTL controllers, and parses
 * CIDR options. The latter two are built on the calling thread and return their errors. The node
 * controller only gathers its settings and requests its informers there; its client and the
 * controller itself are made on a background thread that retries until construction succeeds or a
 * stop is requested.
 */
#include "cmd/corv-controller-manager/app/node_lifecycle.h"

#include "base/log.h"
#include "base/stop.h"
#include "cmd/corv-controller-manager/app/core_controllers.h"
#include "machinery/util/net/ip.h"
#include "pkg/controller/node/node_controller.h"
#include "pkg/controller/podgc/gc_controller.h"
#include "pkg/controller/ttl/ttl_controller.h"
#include "pkg/features/feature_gate.h"
#include "pkg/features/features.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

namespace node = ::unicorv::pkg::controller::node;
using base::clock::Duration;

// Fixed here, unlike the worker counts that other controllers take from the options.
constexpr int kTTLWorkers = 5;
constexpr Duration kRetryInitial = std::chrono::seconds(1);
constexpr Duration kRetryMax = std::chrono::minutes(5);

Duration D(const pkg::apis::componentconfig::Duration& d) { return Duration(d.Duration.nanos); }

// The only return is success. A client or controller that cannot be built is seen in the log and
// never in the returned pair.
std::pair<bool, Error> StartNodeController(const ControllerContext& ctx) {
  const auto& o = ctx.Options.CorvControllerManagerConfiguration;
  // Filled once and copied into the thread, so every retry uses the same settings and the thread
  // does not read ctx.Options.
  node::Settings s;
  // Parsed outside the retry loop, so a bad range is warned about once per start and not at each
  // attempt.
  s.cluster_cidr = ParseRangeOption(o.ClusterCIDR, "cluster");
  s.service_cidr = ParseRangeOption(o.ServiceCIDR, "service");
  s.pod_eviction_timeout = D(o.PodEvictionTimeout);
  s.eviction_qps = o.NodeEvictionRate;
  s.secondary_eviction_qps = o.SecondaryNodeEvictionRate;
  s.large_cluster_threshold = o.LargeClusterSizeThreshold;
  s.unhealthy_zone_threshold = o.UnhealthyZoneThreshold;
  s.node_monitor_grace_period = D(o.NodeMonitorGracePeriod);
  s.node_startup_grace_period = D(o.NodeStartupGracePeriod);
  s.node_monitor_period = D(o.NodeMonitorPeriod);
  s.node_cidr_mask_size = o.NodeCIDRMaskSize;
  s.allocate_node_cidrs = o.AllocateNodeCIDRs;
  s.allocator_type = o.CIDRAllocatorType;
  s.run_taint_manager = o.EnableTaintManager;
  s.use_taint_based_evictions = pkg::features::ProcessFeatureGate().Enabled(pkg::features::kTaintBasedEvictions);
  // The informers it reads are asked for now, so that the factory's start
  // runs them; construction (which can fail on the options, or wait for the
  // node list) runs on the controller's own thread and is tried again with a
  // back-off while it fails. The other controllers run meanwhile.
  auto factory = ctx.InformerFactory;
  factory->Core().V1().Pods().Informer();
  factory->Core().V1().Nodes().Informer();
  factory->Extensions().V1beta1().DaemonSets().Informer();
  // The cloud asked about vanished instances and, for the cloud allocator,
  // about the nodes' ranges; it lives as long as the controller's thread.
  std::shared_ptr<pkg::cloudprovider::Interface> cloud = ctx.Cloud;
  // The factory is passed as owner, where other start functions pass their controller, because the
  // controller is made only inside the thread.
  ctx.Running->Go(factory, [factory, cloud, builder = ctx.ClientBuilder, s, stop = ctx.Stop] {
    Duration delay = kRetryInitial;
    while (!stop.stop_requested()) {
      // Built anew on each turn, so a failure to get a client is retried just like a failed
      // construction.
      auto client = builder->Client("node-controller");
      Error err;
      if (client.ok()) {
        node::Options o;
        o.stop = stop;
        // A raw pointer that owns nothing: the lambda's `cloud` copy must stay captured for as
        // long as Run uses it.
        o.cloud = cloud.get();
        auto c = node::NodeController::New(*factory, *client, s, o);
        if (c.ok()) {
          (*c)->Run(stop);
          return;
        }
        err = Error(c.status());
      } else {
        err = Error(client.status());
      }
      base::LogError("Error starting \"node\": {}; trying again in {}s", err.Text(),
                     std::chrono::duration_cast<std::chrono::seconds>(delay).count());
      // The wait just logged is slept before it is doubled. A false result means the thread should
      // end, so no further attempt is made.
      if (!base::SleepFor(stop, delay)) return;
      // The delays run 1, 2, 4 and so on up to 256 seconds, then stay at 300, because doubling 256
      // gives 512 and the cap is five minutes.
      delay = std::min(delay * 2, kRetryMax);
    }
  });
  return {true, {}};
}

std::pair<bool, Error> StartPodGCController(const ControllerContext& ctx) {
  auto client = ctx.ClientBuilder->Client("pod-garbage-collector");
  if (!client.ok()) return {true, Error(client.status())};
  auto gc = pkg::controller::podgc::NewPodGC(*client, *ctx.InformerFactory,
                                             ctx.Options.CorvControllerManagerConfiguration.TerminatedPodGCThreshold);
  // Start runs here, while the lambda is being made; the lambda itself only waits for it.
  ctx.Running->Started(gc, [started = gc->Start(ctx.Stop)] { started->Wait(); });
  return {true, {}};
}

std::pair<bool, Error> StartTTLController(const ControllerContext& ctx) {
  auto client = ctx.ClientBuilder->Client("ttl-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::ttl::NewTTLController(*ctx.InformerFactory, *client);
  LaunchController(*ctx.Running, c, kTTLWorkers, ctx.Stop);
  return {true, {}};
}

}  // namespace

// Kept outside the anonymous namespace because the header offers it to other callers. `what`
// appears only in the warning, so it has no effect on parsing.
std::optional<machinery::util::net::IPNet> ParseRangeOption(const std::string& text, const char* what) {
  auto c = machinery::util::net::ParseCIDR(text);
  if (!c.ok()) {
    base::LogWarning("Unsuccessful parsing of {} CIDR {}: {}", what, text, c.status().message());
    return std::nullopt;
  }
  return c->net;
}

void AddNodeLifecycleControllers(std::map<std::string, InitFunc>* t) {
  node::Register();  // the node collector's metrics exist whether or not it starts
  (*t)["node"] = StartNodeController;
  (*t)["podgc"] = StartPodGCController;
  (*t)["ttl"] = StartTTLController;
}

}  // namespace unicorv::cmd::corv_controller_manager::app
