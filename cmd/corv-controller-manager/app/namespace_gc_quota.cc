/*
 * Registers start functions for the namespace, garbage collector and resource quota controllers.
 * The namespace controller and the garbage collector each build a client and a dynamic client pool
 * from a config of their own, while the quota controller works with a plain client and the shared
 * informers. Errors in building clients go back to the caller. A garbage collector that cannot be
 * assembled is instead retried on a background thread, since it depends on what API discovery
 * returns at that moment.
 */
#include "cmd/corv-controller-manager/app/namespace_gc_quota.h"

#include "base/log.h"
#include "base/stop.h"
#include "client/discovery/helper.h"
#include "client/dynamic/pool.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/controller/garbagecollector/garbagecollector.h"
#include "pkg/controller/namespace/namespace_controller.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/resourcequota/resource_quota_controller.h"
#include "pkg/quota/evaluator/core/registry.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

base::clock::Duration D(const machinery::apis::meta::v1::Duration& d) { return base::clock::Duration(d.nanos); }

template <typename C>
void Run(const ControllerContext& ctx, std::shared_ptr<C> c, int workers) {
  LaunchController(*ctx.Running, c, workers, ctx.Stop);
}

// The API groups are installed before the registry is asked for its mapper. This runs for each
// pool and again for each attempt to build the collector, possibly on the retry thread, so
// InstallDefault has to bear repeated calls.
std::shared_ptr<const machinery::api::meta::RESTMapper> Mapper() {
  pkg::api::install::InstallDefault();
  return pkg::api::Registry().RESTMapper();
}

std::pair<bool, Error> StartNamespaceController(const ControllerContext& ctx) {
  auto config = ctx.ClientBuilder->Config("namespace-controller");
  if (!config.ok()) return {true, Error(config.status())};
  // Deleting a namespace's content takes many requests.
  config->QPS *= 10;
  // Both limits must be raised before the client and the pool are made, as both are built from
  // this config. A config with 20 QPS and a burst of 30 becomes 200 and 300.
  config->Burst *= 10;
  auto client = client::corvane::Clientset::NewForConfig(*config);
  if (!client.ok()) return {true, Error(client.status())};
  auto pool =
      std::make_shared<client::dynamic::ClientPoolImpl>(*config, Mapper(), client::dynamic::LegacyAPIPathResolverFunc);
  auto discovery = (*client)->Discovery();
  // The controller gets a function, not a finished list, so discovery is asked when the controller
  // needs it. The lambda keeps its own copy of the discovery handle.
  auto discover = [discovery] { return discovery->ServerPreferredNamespacedResources(); };
  const auto& cfg = ctx.Options.CorvControllerManagerConfiguration;
  auto c = pkg::controller::namespace_::NewNamespaceController(*client, pool, discover, *ctx.InformerFactory,
                                                               D(cfg.NamespaceSyncPeriod.Duration), "corvane");
  Run(ctx, c, cfg.ConcurrentNamespaceSyncs);
  return {true, {}};
}

std::pair<bool, Error> StartResourceQuotaController(const ControllerContext& ctx) {
  auto client = ctx.ClientBuilder->Client("resourcequota-controller");
  if (!client.ok()) return {true, Error(client.status())};
  namespace rq = pkg::controller::resourcequota;
  auto& factory = *ctx.InformerFactory;
  const auto& cfg = ctx.Options.CorvControllerManagerConfiguration;
  pkg::controller::RegisterRateLimiterMetric("resource_quota_controller", client->get());
  rq::ResourceQuotaControllerOptions o;
  o.Writer = rq::NewQuotaStatusWriter(*client);
  auto quotas = factory.Core().V1().ResourceQuotas();
  o.QuotaInformer = quotas.Informer();
  o.QuotaLister = quotas.Lister();
  const auto period = D(cfg.ResourceQuotaSyncPeriod.Duration);
  // The converted value is captured because `cfg` refers into `ctx`, which need not outlive this
  // call.
  o.ResyncPeriod = [period] { return period; };
  // A copy of the factory pointer for the lambda below, which is called after this function's
  // references may be gone.
  auto f = ctx.InformerFactory;
  o.Registry = pkg::quota::evaluator::core::NewRegistry(
      [f](const machinery::runtime::schema::GroupKind& gk) { return rq::InformerListFunc(*f, gk); });
  o.ControllerFactory = rq::NewReplenishmentControllerFactory(factory);
  o.ReplenishmentResyncPeriod = ResyncPeriod(ctx.Options);
  // The empty string stands for the core API group.
  o.GroupKindsToReplenish = {{"", "Pod"},
                             {"", "Service"},
                             {"", "ReplicationController"},
                             {"", "PersistentVolumeClaim"},
                             {"", "Secret"},
                             {"", "ConfigMap"}};
  Run(ctx, rq::ResourceQuotaController::New(std::move(o)), cfg.ConcurrentResourceQuotaSyncs);
  return {true, {}};
}

namespace gc = pkg::controller::garbagecollector;

// Discovery, the deletable resources and a collector with its monitors.
base::Result<std::shared_ptr<gc::GarbageCollector>> BuildGarbageCollector(
    const ControllerContext& ctx, const std::shared_ptr<client::corvane::Clientset>& client,
    const std::shared_ptr<client::dynamic::ClientPool>& pool) {
  // Discovery can return some lists together with an error. Without any list the build fails; with
  // some, the error is only reported and the build goes on, so resources from the groups that
  // failed get no monitor in this collector.
  auto [lists, err] = client->Discovery()->ServerPreferredResources();
  if (lists.empty()) {
    return base::Status(base::Code::kUnavailable, "unable to get any supported resources from server: " + err.Text());
  }
  if (err) {
    machinery::util::runtime::HandleError(
        base::Status(base::Code::kUnknown, "unable to get all supported resources from server: " + err.Text()));
  }
  // A resource must offer all six verbs to be kept. One with only get, list and create, for
  // example, is dropped here and gets no monitor.
  client::discovery::SupportsAllVerbs verbs({"get", "list", "watch", "patch", "update", "delete"});
  auto deletable = client::discovery::GroupVersionResources(client::discovery::FilteredBy(verbs, lists));
  if (!deletable.ok()) {
    return base::Status(base::Code::kUnknown, "Failed to parse resources from server: " + deletable.status().message());
  }
  // Keyed by group and resource without a version, so one option entry covers a resource in
  // whichever version discovery prefers.
  gc::GroupResourceSet ignored;
  for (const auto& r : ctx.Options.CorvControllerManagerConfiguration.GCIgnoredResources) {
    ignored.insert({r.Group, r.Resource});
  }
  auto mapper = Mapper();
  auto ops = gc::NewObjectOps(pool, mapper, std::make_shared<gc::RegisteredRateLimiter>(*deletable));
  auto collector = std::make_shared<gc::GarbageCollector>(ops, std::move(ignored));
  // If the monitors cannot be set up, this collector is dropped whole, and a later attempt begins
  // with a new one.
  if (Error e = collector->builder().MonitorsForResources(*deletable, ctx.InformerFactory.get(), *mapper, pool)) {
    return base::Status(base::Code::kUnknown, "Failed to start the generic garbage collector: " + e.Text());
  }
  return collector;
}

std::pair<bool, Error> StartGarbageCollectorController(const ControllerContext& ctx) {
  const auto& cfg = ctx.Options.CorvControllerManagerConfiguration;
  if (!cfg.EnableGarbageCollector) return {false, {}};
  auto config = ctx.ClientBuilder->Config("generic-garbage-collector");
  if (!config.ok()) return {true, Error(config.status())};
  auto client = client::corvane::Clientset::NewForConfig(*config);
  if (!client.ok()) return {true, Error(client.status())};
  auto pool =
      std::make_shared<client::dynamic::ClientPoolImpl>(*config, Mapper(), client::dynamic::LegacyAPIPathResolverFunc);
  const int workers = cfg.ConcurrentGCSyncs;
  // The first attempt is made on the calling thread, so that its monitors have asked for their
  // informers before the shared factory is started.
  auto first = BuildGarbageCollector(ctx, *client, pool);
  if (first.ok()) {
    Run(ctx, *first, workers);
    return {true, {}};
  }
  // A discovery that fails now is tried again with back-off rather than
  // ending the controller manager; the monitors made later start their
  // shared informers themselves.
  base::LogError("{}", first.status().message());
  // The thread outlives this call, so it takes copies of the context, client, pool and worker
  // count. Go gets a null owner because no controller exists yet.
  ctx.Running->Go(nullptr, [ctx, cs = *client, pool, workers] {
    auto wait = std::chrono::seconds(1);
    while (!ctx.Stop.stop_requested()) {
      // Waiting comes first because an attempt has just failed. A false result ends the thread, so
      // a stop during the wait is not followed by another build.
      if (!base::SleepFor(ctx.Stop, wait)) return;
      auto built = BuildGarbageCollector(ctx, cs, pool);
      // The factory is started again before Run because these monitors were made after its first
      // start. The return after Run keeps the loop from building a second collector.
      if (built.ok()) {
        (void)ctx.InformerFactory->Start(ctx.Stop);
        (*built)->Run(workers, ctx.Stop);
        return;
      }
      base::LogError("{}", built.status().message());
      // The waits are 1, 2, 4, 8, 16 and 32 seconds, then 60 each time, since doubling 32 gives 64
      // and the cap is one minute.
      wait = std::min<std::chrono::seconds>(wait * 2, std::chrono::minutes(1));
    }
  });
  // Reported as started although no collector exists yet; from here on failures show only in the
  // log.
  return {true, {}};
}

}  // namespace

void AddNamespaceGCQuotaControllers(std::map<std::string, InitFunc>* t) {
  (*t)["namespace"] = StartNamespaceController;
  (*t)["garbagecollector"] = StartGarbageCollectorController;
  (*t)["resourcequota"] = StartResourceQuotaController;
}

}  // namespace unicorv::cmd::corv_controller_manager::app
