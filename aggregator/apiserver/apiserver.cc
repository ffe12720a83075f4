/*
 * Builds the aggregator on top of the generic server and keeps a proxy route for each APIService
 * added to it. Config::Complete comes first, then New, which consumes the completed configuration
 * and sets up storage, handlers, informers, controllers and the post-start hooks that start them.
 * AddAPIService and RemoveAPIService change the routes at run time, with the handler map and the
 * set of known groups under mu_. The controllers and their workers live in Running, which has its
 * own mutex; the destructor closes it, requests the stop and waits for the workers.
 */
#include "aggregator/apiserver/apiserver.h"

#include "aggregator/apis/apiregistration/helpers.h"
#include "aggregator/apis/apiregistration/v1beta1/register.h"
#include "aggregator/apiserver/apiservice_controller.h"
#include "aggregator/apiserver/handler_apis.h"
#include "aggregator/apiserver/handler_proxy.h"
#include "aggregator/apiserver/openapi.h"
#include "aggregator/controllers/loop.h"
#include "aggregator/controllers/status/available_controller.h"
#include "aggregator/registry/apiservice/strategy.h"
#include "aggregator/scheme/scheme.h"
#include "client/pkg/version/version.h"
#include "server/server/apigroup.h"

namespace unicorv::aggregator::apiserver {

namespace http = ::unicorv::base::http;

namespace {

constexpr auto kAPIServiceResync = std::chrono::minutes(5);

// Raises `stop` at the hook's stop.
std::unique_ptr<std::stop_callback<std::function<void()>>> Forward(std::stop_token hook_stop, std::stop_source stop) {
  // The source is captured by value, but copies share one stop state, so this stops the same
  // workers. If the hook's stop was already requested, the callback runs during construction.
  // Destroying the returned object ends the forwarding, so the caller must keep it.
  return std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(hook_stop), std::function<void()>([stop]() mutable { stop.request_stop(); }));
}

}  // namespace

std::string ProxyPath(const std::string& name, const std::string& group, const std::string& version) {
  // The legacy group lives at "/api", without group or version in the path. Other objects get, for
  // example, "/apis/wardle.example/v1alpha1".
  if (name == "v1.") return "/api";
  return "/apis/" + group + "/" + version;
}

bool WaitForCacheSync(const std::string& controller, std::stop_token stop, const std::vector<std::function<bool()>>& checks) {
  return controllers::WaitForCacheSync(controller, std::move(stop), checks);
}

CompletedConfig Config::Complete() && {
  // New registers its own handler for "/apis", so the generic server's discovery is switched off.
  // This has to happen before the generic configuration is completed below.
  GenericConfig.EnableDiscovery = false;
  // Codecs() refers to an object that is not owned here, so the shared_ptr gets a deleter that
  // does nothing; the default one would delete it.
  GenericConfig.Serializer = std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer>(
      &scheme::Codecs(), [](const auto*) {});
  const auto v = ::unicorv::client::pkg::version::Get();
  GenericConfig.Version = machinery::version::Info{v.Major,     v.Minor,    v.GitVersion, v.GitCommit, v.GitTreeState,
                                                   v.BuildDate, v.GoVersion, v.Compiler,  v.Platform};
  return CompletedConfig{std::move(GenericConfig).Complete(), std::move(ExtraConfig)};
}

// The pieces that live as long as the aggregator: the controllers and the
// threads the hooks started.
struct APIAggregator::Running {
  // Built with a plain pointer to the aggregator, so its workers must have ended before the
  // aggregator's members are destroyed.
  std::unique_ptr<APIServiceRegistrationController> registration;
  std::shared_ptr<controllers::status::AvailableConditionController> available;
  base::Mutex mu;
  // Set under mu by the destructor. A hook checks it under the same lock, so it either records its
  // workers in time to be waited for or starts none.
  bool closed GUARDED_BY(mu) = false;  // the aggregator is gone: start nothing more
  // Raised by a hook's stop or the aggregator's end, whichever first.
  std::stop_source stop;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> forwards GUARDED_BY(mu);
  // Declared last, so they end and are waited for before the controllers go.
  // No pool thread owns this record: its end must not run on one.
  std::vector<std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers>> started GUARDED_BY(mu);
};

base::Result<std::shared_ptr<APIAggregator>> CompletedConfig::New(
    std::shared_ptr<const gserver::DelegationTarget> delegate) && {
  // Taken out first because GenericConfig is moved away on the next line, while its settings are
  // still needed further down.
  auto generic_config = GenericConfig.config;
  UNICORV_ASSIGN_OR_RETURN(auto generic, gserver::New(std::move(GenericConfig), "corv-aggregator", delegate));
  if (!generic_config->LoopbackClientConfig) return base::InvalidArgument("the aggregator needs a loopback client configuration");
  UNICORV_ASSIGN_OR_RETURN(auto cs, client::clientset::Clientset::NewForConfig(*generic_config->LoopbackClientConfig));

  auto a = std::shared_ptr<APIAggregator>(new APIAggregator());
  a->GenericAPIServer = generic;
  a->APIRegistrationInformers = std::make_shared<client::informers::SharedInformerFactory>(cs, kAPIServiceResync);
  // Without a delegate this is an empty handler. It is passed on to the proxy and group handlers
  // created later.
  a->delegate_handler_ = delegate ? delegate->UnprotectedHandler() : http::Handler();
  a->mapper_ = generic_config->RequestContextMapper;
  a->proxy_client_cert_ = ExtraConfig.ProxyClientCert;
  a->proxy_client_key_ = ExtraConfig.ProxyClientKey;
  a->proxy_transport_ = ExtraConfig.ProxyTransport;
  a->service_resolver_ = ExtraConfig.ServiceResolver;
  a->clientset_ = cs;
  // Shared so that the hooks can hold weak references to it and notice when the aggregator is
  // gone.
  a->running_ = std::make_shared<APIAggregator::Running>();
  auto apiservices = a->APIRegistrationInformers->Apiregistration().InternalVersion().APIServices();
  a->lister_ = std::make_shared<client::listers::APIServiceLister>(apiservices.Lister());

  // The kind itself.
  UNICORV_ASSIGN_OR_RETURN(
      auto storage, registry::apiservice::NewREST(generic_config->RESTOptionsGetter, ExtraConfig.WatchCacheSizeFor));
  auto codecs = std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer>(&scheme::Codecs(),
                                                                                           [](const auto*) {});
  auto info = gserver::NewDefaultAPIGroupInfo(apireg::kGroupName, scheme::Registry(), &scheme::Scheme(),
                                              &scheme::ParameterCodec(), codecs);
  info.GroupMeta.GroupVersion = apireg::v1beta1::SchemeGroupVersion();
  // The object and its status are served from separate storages, so a status write goes through
  // its own path.
  info.VersionedResourcesStorageMap["v1beta1"] = {{"apiservices", storage.main}, {"apiservices/status", storage.status}};
  UNICORV_RETURN_IF_ERROR(generic->InstallAPIGroup(info));

  auto& mux = generic->Handler().NonRESTMux();
  auto apis = NewAPIsHandler(*a->lister_, a->mapper_);
  // The path is registered with and without the trailing slash, and both forms reach the same
  // handler.
  mux.Handle("/apis", apis);
  mux.UnlistedHandle("/apis/", apis);

  auto core = ExtraConfig.CoreCorvInformers;
  if (!core) return base::InvalidArgument("the aggregator needs the core informer factory");
  auto services = core->Core().V1().Services();
  auto endpoints = core->Core().V1().Endpoints();
  a->running_->registration = std::make_unique<APIServiceRegistrationController>(apiservices, services, a.get());
  a->running_->available =
      controllers::status::NewAvailableConditionController(apiservices, services, endpoints, cs->Apiregistration());

  a->openapi_ = std::make_shared<OpenAPIAggregator>(a->mapper_, ExtraConfig.OpenAPIFetchTimeout, ExtraConfig.OpenAPIMaxDocumentBytes);
  auto factory = a->APIRegistrationInformers;
  // The hooks are kept by the generic server, which the aggregator in turn holds. A strong
  // reference here would let the controllers outlive the aggregator's own release of them.
  std::weak_ptr<APIAggregator::Running> running = a->running_;
  // The document service exists once the server is prepared, so the
  // aggregated document is first built here; until this hook has run, the
  // root document is served as it is.
  std::weak_ptr<gserver::GenericAPIServer> weak_generic = generic;
  // Weak like the others. An absent delegate gives an empty pointer, and the hook then passes an
  // empty specification.
  std::weak_ptr<const gserver::DelegationTarget> weak_delegate = delegate;
  std::weak_ptr<OpenAPIAggregator> weak_openapi = a->openapi_;
  (void)generic->AddPostStartHook("start-corv-aggregator-informers", [=](const gserver::PostStartHookContext& c) {
    if (auto g = weak_generic.lock(); g && g->OpenAPIDocumentService()) {
      auto behind = weak_delegate.lock();
      if (auto o = weak_openapi.lock()) {
        // A failure leaves the hook at this point, before either informer factory is started.
        UNICORV_RETURN_IF_ERROR(o->Attach(g->OpenAPIDocumentService(), behind ? behind->OpenAPISpec() : ""));
      }
    }
    (void)factory->Start(c.StopCh);
    (void)core->Start(c.StopCh);
    return base::OkStatus();
  });
  (void)generic->AddPostStartHook("apiservice-registration-controller", [running](const gserver::PostStartHookContext& c) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // released before this reference, possibly the last one, can drop the record that contains it.
    auto r = running.lock();
    if (!r) return base::OkStatus();
    base::MutexLock l(r->mu);
    if (r->closed) return base::OkStatus();
    // Connected before the start, so a stop that has already been requested reaches the token the
    // workers are given.
    r->forwards.push_back(Forward(c.StopCh, r->stop));
    // Started while mu is held, so the destructor cannot slip in between the check of `closed` and
    // the recording of the workers.
    r->started.push_back(r->registration->Start(r->stop.get_token()));
    return base::OkStatus();
  });
  (void)generic->AddPostStartHook("apiservice-status-available-controller",
                                  [running](const gserver::PostStartHookContext& c) {
                                    auto r = running.lock();
                                    if (!r) return base::OkStatus();
                                    base::MutexLock l(r->mu);
                                    if (r->closed) return base::OkStatus();
                                    // Both hooks feed the same stop source: a stop arriving
                                    // through either of them ends both controllers.
                                    r->forwards.push_back(Forward(c.StopCh, r->stop));
                                    r->started.push_back(r->available->Start(r->stop.get_token()));
                                    return base::OkStatus();
                                  });

  return a;
}

APIAggregator::~APIAggregator() {
  if (!running_) return;
  std::vector<std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers>> started;
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> forwards;
  {
    // The lists are moved to locals under the lock and dealt with after it is released. Waiting
    // for workers, or destroying a callback that is just running on another thread, can block and
    // should not hold mu.
    base::MutexLock l(running_->mu);
    running_->closed = true;
    started.swap(running_->started);
    forwards.swap(running_->forwards);
  }
  // Comes after `closed` is set, so no hook can start new workers behind this request.
  running_->stop.request_stop();
  // Before the controllers go.
  for (auto& s : started) s->Wait();
}

void APIAggregator::AddAPIService(const apireg::APIService& service) {
  {
    base::MutexLock l(mu_);
    // A known name only gets its handler refreshed. The routes already point to that handler, and
    // registering them again is not needed.
    if (auto it = proxy_handlers_.find(service.ObjectMeta.Name); it != proxy_handlers_.end()) {
      it->second->UpdateAPIService(service);
      return;
    }
  }
  const std::string path = ProxyPath(service.ObjectMeta.Name, service.Spec.Group, service.Spec.Version);
  auto handler = std::make_shared<ProxyHandler>(mapper_, delegate_handler_, proxy_client_cert_, proxy_client_key_,
                                                proxy_transport_, service_resolver_);
  // Done before the handler is put into the map and the mux, so no request can reach it without
  // its APIService.
  handler->UpdateAPIService(service);
  bool new_group = false;
  {
    base::MutexLock l(mu_);
    proxy_handlers_[service.ObjectMeta.Name] = handler;
    // insert reports true only the first time a group appears, so a second version of the same
    // group does not register the group path again. The legacy object is left out, as it has no
    // path under "/apis".
    if (service.ObjectMeta.Name != "v1.") new_group = handled_groups_.insert(service.Spec.Group).second;
  }
  if (openapi_) openapi_->AddPending(service.ObjectMeta.Name, handler);
  auto& mux = GenericAPIServer->Handler().NonRESTMux();
  // The lambda shares ownership, so the handler stays alive as long as the route does, even once
  // it has been erased from the map.
  http::Handler serve = [handler](http::ServerRequest& r, http::ResponseWriter& w) { handler->Serve(r, w); };
  mux.Handle(path, serve);
  // The slash belongs to the prefix: it takes in what lies below ".../v1" without also catching
  // ".../v1beta1".
  mux.UnlistedHandlePrefix(path + "/", serve);
  if (!new_group) return;
  const std::string group_path = "/apis/" + service.Spec.Group;
  auto group = NewAPIGroupHandler(service.Spec.Group, *lister_, mapper_, delegate_handler_);
  mux.Handle(group_path, group);
  mux.UnlistedHandle(group_path + "/", group);
}

void APIAggregator::RemoveAPIService(const std::string& name) {
  // Only the name is at hand, so the path is rebuilt from it: "v1alpha1.wardle.example" gives
  // "/apis/wardle.example/v1alpha1", and "v1." gives "/api". This works because validation ties
  // the name to version and group.
  auto gv = apireg::APIServiceNameToGroupVersion(name);
  const std::string path = ProxyPath(name, gv.Group, gv.Version);
  auto& mux = GenericAPIServer->Handler().NonRESTMux();
  mux.Unregister(path);
  // Both routes made by AddAPIService are taken out. The group's own path stays, and so does its
  // entry in handled_groups_, so adding a version again later does not register that path twice.
  mux.Unregister(path + "/");
  {
    base::MutexLock l(mu_);
    proxy_handlers_.erase(name);
  }
  if (openapi_) openapi_->Remove(name);
}

std::string APIAggregator::OpenAPIDocument() const {
  // The document service may not exist yet, as it is created when the server is prepared; until
  // then the result is an empty string.
  const auto& svc = GenericAPIServer->OpenAPIDocumentService();
  return svc ? svc->GetSpec() : "";
}

}  // namespace unicorv::aggregator::apiserver
