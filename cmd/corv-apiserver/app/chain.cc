/*
 * Builds the custom resource server and the aggregator around a delegate, each from its own
 * by-value copy of the generic configuration. In both builders the storage codec and copier are
 * set first, then applied to the configuration, which is finally moved into the server's own
 * config and completed. The aggregator turns its delegate's listed paths into APIService objects
 * through the priority table, queues them on the auto-register controller, and keeps the same list
 * for a health check. Controllers start only in post-start hooks, and those hooks hold them
 * weakly, so the returned Aggregator has to be kept for the hooks to find anything to start.
 */
#include "cmd/corv-apiserver/app/chain.h"

#include <map>
#include <thread>

#include "aggregator/apis/apiregistration/v1beta1/register.h"
#include "aggregator/apiserver/resolvers.h"
#include "aggregator/client/clientset/clientset.h"
#include "aggregator/scheme/scheme.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "extensions-server/apiserver/scheme.h"
#include "pkg/registry/cachesize/cachesize.h"
#include "machinery/runtime/codec.h"
#include "server/registry/generic/registry/storage_factory.h"
#include "server/registry/generic/storage_decorator.h"
#include "server/server/healthz/healthz.h"

namespace unicorv::cmd::corv_apiserver::app {
namespace {

namespace runtime = ::unicorv::machinery::runtime;
namespace schema = ::unicorv::machinery::runtime::schema;
namespace autoregister = ::unicorv::aggregator::controllers::autoregister;

::unicorv::server::server::options::StorageDecorators Decorators() {
  // The pair goes to ApplyTo as it is: plain storage first, then a factory that is given a
  // capacity and returns caching storage for it.
  return {server::registry::generic::UndecoratedStorage,
          [](int capacity) { return server::registry::generic::registry::StorageWithCacher(capacity); }};
}

struct Priority {
  // These become Spec.GroupPriorityMinimum and Spec.VersionPriority. Versions of one group share
  // the first number and differ in the second: authentication v1 is 17700/15 and its v1beta1 is
  // 17700/9. The first number is not unique to a group, since two groups have 16700.
  int32_t group, version;
};

// The group versions served in process, with their APIService priorities.
const std::map<std::pair<std::string, std::string>, Priority>& PriorityTable() {
  // Built once on first use and never destroyed, so references to it stay valid even while static
  // objects are torn down at exit. A group version added to the served set needs a row here, or it
  // gets no APIService.
  static const auto* table = new std::map<std::pair<std::string, std::string>, Priority>{
      {{"", "v1"}, {18000, 1}},
      {{"extensions", "v1beta1"}, {17900, 1}},
      {{"apps", "v1beta1"}, {17800, 1}},
      {{"authentication.cvz.internal", "v1"}, {17700, 15}},
      {{"authentication.cvz.internal", "v1beta1"}, {17700, 9}},
      {{"authorization.cvz.internal", "v1"}, {17600, 15}},
      {{"authorization.cvz.internal", "v1beta1"}, {17600, 9}},
      {{"autoscaling", "v1"}, {17500, 15}},
      {{"autoscaling", "v2alpha1"}, {17500, 9}},
      {{"batch", "v1"}, {17400, 15}},
      {{"batch", "v2alpha1"}, {17400, 9}},
      {{"certificates.cvz.internal", "v1beta1"}, {17300, 9}},
      {{"networking.cvz.internal", "v1"}, {17200, 15}},
      {{"policy", "v1beta1"}, {17100, 9}},
      {{"rbac.authorization.cvz.internal", "v1beta1"}, {17000, 12}},
      {{"rbac.authorization.cvz.internal", "v1alpha1"}, {17000, 9}},
      {{"settings.cvz.internal", "v1alpha1"}, {16900, 9}},
      {{"storage.cvz.internal", "v1"}, {16800, 15}},
      {{"storage.cvz.internal", "v1beta1"}, {16800, 9}},
      {{"apiextensions.cvz.internal", "v1beta1"}, {16700, 9}},
      {{"admissionregistration.cvz.internal", "v1alpha1"}, {16700, 9}},
  };
  return *table;
}

}  // namespace

base::Result<APIExtensions> CreateAPIExtensionsServer(gs::Config generic, const options::ServerRunOptions& o,
                                                      std::shared_ptr<const gs::DelegationTarget> delegate) {
  namespace ext = ::unicorv::extensions_server::apiserver;
  // The definitions are stored as JSON of their wire version.
  auto hoard = o.Hoard;
  // Only the local copy gets the definitions' codec and copier, and it must have them before
  // ApplyTo passes the settings on to generic.
  hoard.StorageConfig.Codec = ext::DefinitionsStorageCodec();
  hoard.StorageConfig.Copier = &ext::Scheme();
  hoard.ApplyTo(generic, Decorators());
  APIExtensions out;
  // The getter is built from the options as they came in, not from the copy changed above, so the
  // definitions' codec does not reach it.
  out.crd_getter = ext::NewCRDRESTOptionsGetter(o.Hoard.StorageConfig, o.Hoard.EnableWatchCache,
                                                o.Hoard.DefaultWatchCacheSize, false, o.Hoard.DeleteCollectionWorkers);
  ext::Config c{std::move(generic), {out.crd_getter}};
  UNICORV_ASSIGN_OR_RETURN(out.server, std::move(c).Complete().New(std::move(delegate)));
  return out;
}

// An unknown group version is logged and skipped rather than treated as an error, so one unlisted
// path cannot stop the server from being built.
std::optional<apireg::APIService> MakeAPIService(const std::string& group, const std::string& version) {
  auto it = PriorityTable().find({group, version});
  if (it == PriorityTable().end()) {
    base::LogInfo("Skipping APIService creation for {}", group.empty() ? version : group + "/" + version);
    return std::nullopt;
  }
  apireg::APIService s;
  // The name is version first, then group: "v1beta1.apps". The core group is empty and leaves a
  // trailing dot, "v1.", which AutoregisterCompletion later compares exactly.
  s.ObjectMeta.Name = version + "." + group;
  s.Spec.Group = group;
  s.Spec.Version = version;
  s.Spec.GroupPriorityMinimum = it->second.group;
  s.Spec.VersionPriority = it->second.version;
  return s;
}

// Paths are not deduplicated: one given twice yields two equal objects.
std::vector<apireg::APIService> APIServicesToRegister(const std::vector<std::string>& paths) {
  std::vector<apireg::APIService> out;
  for (const auto& p : paths) {
    std::optional<apireg::APIService> s;
    if (p == "/api/v1") {
      s = MakeAPIService("", "v1");
    } else if (p.rfind("/apis/", 0) == 0) {
      auto parts = base::strings::Split(p, '/');
      // The leading slash makes the first part empty, so "/apis/apps/v1beta1" splits into "",
      // "apis", "apps", "v1beta1". Exactly four parts means a group version; "/apis/apps" has
      // three and "/apis/batch/v1/jobs" has five, and both are passed over.
      if (parts.size() == 4) s = MakeAPIService(std::string(parts[2]), std::string(parts[3]));
    }
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

// An empty wanted list passes at once. Listed objects that nobody asked for have no effect on the
// result.
base::Status AutoregisterCompletion(const std::vector<apireg::APIService>& wanted,
                                    const std::vector<std::shared_ptr<const apireg::APIService>>& listed) {
  std::vector<std::string> missing;
  for (const auto& w : wanted) {
    bool ok = false;
    for (const auto& s : listed) {
      if (s->ObjectMeta.Name != w.ObjectMeta.Name) continue;
      for (const auto& cond : s->Status.Conditions) {
        // Accumulated with "or", so a later condition of another type cannot undo an Available one
        // already seen. An object without conditions leaves ok false and counts as missing.
        ok = ok || (cond.Type == apireg::kAvailable && cond.Status == apireg::kConditionTrue);
      }
    }
    if (!ok) missing.push_back(w.ObjectMeta.Name);
  }
  if (missing.empty()) return base::OkStatus();
  return base::Unavailable("missing APIService: [" + base::strings::Join(missing, " ") + "]");
}

// Changes its argument in place, so the caller must pass a configuration that is its own copy.
void AggregatorGenericConfig(gs::Config& generic) {
  generic.EnableSwaggerUI = false;
  // No Swagger document of its own: /swaggerapi passes to the servers behind.
  generic.SwaggerConfig = nullptr;
}

std::shared_ptr<const aggregator::apiserver::ServiceResolver> AggregatorServiceResolver(
    const options::ServerRunOptions& o, ::unicorv::client::informers::SharedInformerFactory& core) {
  namespace agg = ::unicorv::aggregator;
  auto services = core.Core().V1().Services().Lister();
  // The endpoints lister is requested only when routing is on; with cluster IPs the services
  // lister is enough.
  return o.EnableAggregatorRouting
             ? agg::apiserver::NewEndpointServiceResolver(services, core.Core().V1().Endpoints().Lister())
             : agg::apiserver::NewClusterIPServiceResolver(services);
}

base::Result<Aggregator> CreateAggregatorServer(
    gs::Config generic, const options::ServerRunOptions& o,
    std::shared_ptr<::unicorv::client::informers::SharedInformerFactory> core,
    std::shared_ptr<pkg::client::informers::informers_generated::internalversion::SharedInformerFactory> internal,
    std::shared_ptr<extensions_server::client::informers::internalversion::SharedInformerFactory> crds,
    std::shared_ptr<const gs::GenericAPIServer> delegate, base::http::ClientOptions proxy_transport) {
  namespace agg = ::unicorv::aggregator;
  AggregatorGenericConfig(generic);
  // APIService objects are stored as JSON of their wire version.
  auto hoard = o.Hoard;
  const auto& f = agg::scheme::Codecs();
  auto [info, found] = runtime::SerializerInfoForMediaType(f.SupportedMediaTypes(), "application/json");
  // Encoding is pinned to the single v1beta1 group version, whatever version a client used in its
  // request.
  hoard.StorageConfig.Codec = f.CodecForVersions(
      info.Serializer, f.UniversalDeserializer(),
      std::make_shared<schema::GroupVersions>(std::vector<schema::GroupVersion>{apireg::v1beta1::SchemeGroupVersion()}),
      nullptr);
  hoard.StorageConfig.Copier = &agg::scheme::Scheme();
  hoard.ApplyTo(generic, Decorators());
  // Taken before generic is moved into the aggregator's config below; the registration client
  // still needs it after that.
  auto loopback = generic.LoopbackClientConfig;

  agg::apiserver::Config c{std::move(generic), {}};
  c.ExtraConfig.CoreCorvInformers = core;
  c.ExtraConfig.WatchCacheSizeFor = pkg::registry::cachesize::WatchCacheSizeFor;
  // Both files must be named; with just one of them, neither is loaded and no proxy client
  // certificate is set. A named file that cannot be read ends the build with its error.
  if (!o.ProxyClientCertFile.empty() && !o.ProxyClientKeyFile.empty()) {
    UNICORV_ASSIGN_OR_RETURN(c.ExtraConfig.ProxyClientCert, base::ReadFile(o.ProxyClientCertFile));
    UNICORV_ASSIGN_OR_RETURN(c.ExtraConfig.ProxyClientKey, base::ReadFile(o.ProxyClientKeyFile));
  }
  c.ExtraConfig.ServiceResolver = AggregatorServiceResolver(o, *core);
  c.ExtraConfig.ProxyTransport = std::move(proxy_transport);

  Aggregator out;
  UNICORV_ASSIGN_OR_RETURN(out.server, std::move(c).Complete().New(delegate));
  // The client goes through the loopback configuration, so the controller writes its APIServices
  // by way of the server's own API.
  UNICORV_ASSIGN_OR_RETURN(auto client, agg::client::clientset::ApiregistrationClient::NewForConfig(*loopback));
  auto informer = out.server->APIRegistrationInformers->Apiregistration().InternalVersion().APIServices();
  out.autoregister = autoregister::NewAutoRegisterController(informer, client);
  auto wanted = APIServicesToRegister(delegate->ListedPaths());
  // Queued here, before any hook can start the controller, so its workers find the delegate's
  // groups waiting.
  for (const auto& s : wanted) out.autoregister->AddAPIServiceToSync(s);

  // The workers run until the server stops; they are waited for when the
  // build's parts go.
  std::weak_ptr<autoregister::AutoRegisterController> weak = out.autoregister;
  // Hook and returned struct share this one object: the hook assigns the running workers into it
  // later, and the struct's owner then waits on them.
  auto runner = out.runner;
  (void)out.server->GenericAPIServer->AddPostStartHook(
      "corv-apiserver-autoregistration", [weak, runner](const gs::PostStartHookContext& ctx) {
        // Five workers run until StopCh. If the controller is already gone, the hook does nothing
        // and still succeeds.
        if (auto ctl = weak.lock()) *runner = ::unicorv::client::util::workqueue::WaitedWorkers(ctl->Start(5, ctx.StopCh), ctl);
        return base::OkStatus();
      });

  // Third-party resources are read as internal objects, from the core
  // server's internal informers (its own hook starts them; starting them
  // again here only launches what was registered since); the definitions
  // from the custom resource server's informers, which its own hook starts.
  out.internal = std::move(internal);
  // It receives the same auto-register controller, so groups found at run time join the queue that
  // holds the delegate's own.
  out.tpr_registration = std::make_shared<pkg::master::thirdparty::tprregistration::Controller>(
      out.internal->Extensions().InternalVersion().ThirdPartyResources(),
      crds->Apiextensions().InternalVersion().CustomResourceDefinitions(), out.autoregister);
  std::weak_ptr<pkg::master::thirdparty::tprregistration::Controller> weak_tpr = out.tpr_registration;
  std::weak_ptr<pkg::client::informers::informers_generated::internalversion::SharedInformerFactory> weak_internal =
      out.internal;
  auto tpr_runner = out.tpr_runner;
  (void)out.server->GenericAPIServer->AddPostStartHook(
      "tpr-autoregistration", [weak_tpr, weak_internal, tpr_runner](const gs::PostStartHookContext& ctx) {
        auto ctl = weak_tpr.lock();
        auto informers = weak_internal.lock();
        // Both are needed: without the informers the controller would have nothing to read, so if
        // either is gone nothing starts.
        if (!ctl || !informers) return base::OkStatus();
        (void)informers->Start(ctx.StopCh);
        *tpr_runner = ::unicorv::client::util::workqueue::WaitedWorkers(ctl->Start(5, ctx.StopCh), ctl);
        return base::OkStatus();
      });

  // Held by shared pointer because the check runs long after this function has returned.
  auto lister = std::make_shared<agg::client::listers::APIServiceLister>(informer.Lister());
  (void)out.server->GenericAPIServer->AddHealthzChecks({gs::healthz::NamedCheck(
      "autoregister-completion", [lister, wanted](const base::http::ServerRequest&) -> base::Status {
        // Each probe lists again and compares with the wanted copy taken at build time. Groups
        // registered later from third-party or custom resources are therefore not waited for.
        auto [all, err] = lister->List(machinery::labels::Selector::Everything());
        if (err) return base::Unavailable(err.Text());
        return AutoregisterCompletion(wanted, all);
      })});
  return out;
}

}  // namespace unicorv::cmd::corv_apiserver::app
