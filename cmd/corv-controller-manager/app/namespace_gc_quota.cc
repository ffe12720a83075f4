#include "cmd/corv-controller-manager/app/namespace_gc_quota.h"

#include "base/log.h"
#include "client/dynamic/pool.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/controller/namespace/namespace_controller.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/resourcequota/resource_quota_controller.h"
#include "pkg/quota/evaluator/core/registry.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

base::clock::Duration D(const machinery::apis::meta::v1::Duration& d) { return base::clock::Duration(d.nanos); }

template <typename C>
void Run(const ControllerContext& ctx, std::shared_ptr<C> c, int workers) {
  ctx.Running->Go(c, [c, workers, stop = ctx.Stop] { c->Run(workers, stop); });
}

std::shared_ptr<const machinery::api::meta::RESTMapper> Mapper() {
  pkg::api::install::InstallDefault();
  return pkg::api::Registry().RESTMapper();
}

std::pair<bool, Error> StartNamespaceController(const ControllerContext& ctx) {
  auto config = ctx.ClientBuilder->Config("namespace-controller");
  if (!config.ok()) return {true, Error(config.status())};
  // Deleting a namespace's content takes many requests.
  config->QPS *= 10;
  config->Burst *= 10;
  auto client = client::corvane::Clientset::NewForConfig(*config);
  if (!client.ok()) return {true, Error(client.status())};
  auto pool =
      std::make_shared<client::dynamic::ClientPoolImpl>(*config, Mapper(), client::dynamic::LegacyAPIPathResolverFunc);
  auto discovery = (*client)->Discovery();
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
  o.ResyncPeriod = [period] { return period; };
  auto f = ctx.InformerFactory;
  o.Registry = pkg::quota::evaluator::core::NewRegistry(
      [f](const machinery::runtime::schema::GroupKind& gk) { return rq::InformerListFunc(*f, gk); });
  o.ControllerFactory = rq::NewReplenishmentControllerFactory(factory);
  o.ReplenishmentResyncPeriod = ResyncPeriod(ctx.Options);
  o.GroupKindsToReplenish = {{"", "Pod"},
                             {"", "Service"},
                             {"", "ReplicationController"},
                             {"", "PersistentVolumeClaim"},
                             {"", "Secret"},
                             {"", "ConfigMap"}};
  Run(ctx, rq::ResourceQuotaController::New(std::move(o)), cfg.ConcurrentResourceQuotaSyncs);
  return {true, {}};
}

}  // namespace

void AddNamespaceGCQuotaControllers(std::map<std::string, InitFunc>* t) {
  (*t)["namespace"] = StartNamespaceController;
  (*t)["resourcequota"] = StartResourceQuotaController;
}

}  // namespace unicorv::cmd::corv_controller_manager::app
