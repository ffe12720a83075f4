/*
 * Assembles the custom resource server: it builds a generic server, installs the definitions API
 * group on it, and routes "/apis" and the paths below it to a handler for custom resources.
 * Definitions reach that handler and the three controllers through one shared informer, while the
 * discovery handlers are shared between the custom resource handler and the discovery controller.
 * Nothing runs at build time: informers and controllers start in post-start hooks, and the
 * controllers end when the hook's stop is raised or the parts are destroyed. Without a loopback
 * client only the handler is set up.
 */
#include "extensions-server/apiserver/apiserver.h"

#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

#include "base/log.h"
#include "base/strings/quote.h"
#include "extensions-server/apis/apiextensions/types.h"
#include "extensions-server/apis/apiextensions/v1beta1/register.h"
#include "extensions-server/apiserver/customresource_handler.h"
#include "extensions-server/apiserver/discovery.h"
#include "extensions-server/apiserver/scheme.h"
#include "extensions-server/client/clientset/internalclientset/clientset.h"
#include "extensions-server/controller/finalizer/crd_finalizer.h"
#include "extensions-server/controller/status/naming_controller.h"
#include "extensions-server/registry/customresourcedefinition/storage.h"
#include "machinery/apis/meta/v1/register.h"
#include "server/server/apigroup.h"

namespace unicorv::extensions_server::apiserver {

namespace gserver = ::unicorv::server::server;
namespace api = ::unicorv::extensions_server::apis::apiextensions;
using CS = client::clientset::internalclientset::Clientset;

namespace {

// What serves and keeps custom resources, owned by the server.
struct Parts {
  std::shared_ptr<CRDHandler> handler;
  std::shared_ptr<DiscoveryController> discovery;
  std::shared_ptr<controller::status::NamingConditionController> naming;
  std::shared_ptr<controller::finalizer::CRDFinalizer> finalizer;
  base::Mutex mu;
  // Raised by the hook's stop or the end of the parts.
  std::stop_source stop;
  // Destroying an entry unregisters its callback, so the entries stay here as long as the parts
  // do.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> forwards GUARDED_BY(mu);
  std::vector<std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers>> started GUARDED_BY(mu);

  // Starts what `start` gives until the hook's stop or the end of the parts.
  void Start(std::stop_token outer,
             const std::function<std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers>(std::stop_token)>& start) {
    base::MutexLock l(mu);
    // The callback holds a copy of the stop source, which shares its state, and no pointer to the
    // parts. If `outer` has already stopped it runs right here, under the lock; that works because
    // it never takes `mu`. Registering before the start means the controller then gets a token
    // that is already raised.
    forwards.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        std::move(outer), std::function<void()>([s = stop]() mutable { s.request_stop(); })));
    started.push_back(start(stop.get_token()));
  }
  // Ends and waits for every controller before they go.
  ~Parts() {
    std::vector<std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers>> all;
    {
      base::MutexLock l(mu);
      // Taken out under the lock so that the waiting below is done without holding it.
      all.swap(started);
    }
    // Must come before the waits, since workers run until this token is raised. The controllers
    // are members, so they outlive this body and are still there while their workers finish.
    stop.request_stop();
    for (auto& s : all) s->Wait();
  }
};

}  // namespace

CompletedConfig Config::Complete() && {
  // Overwrites whatever the caller chose, as does the version below. Both have to be set before
  // GenericConfig is moved from.
  GenericConfig.EnableDiscovery = false;
  machinery::version::Info v;
  v.Major = "0";
  v.Minor = "1";
  GenericConfig.Version = v;
  auto c = std::move(GenericConfig).Complete();
  return {std::move(c), std::move(ExtraConfig)};
}

// Leaves the discovery switch and the version as the caller set them.
CompletedConfig Config::SkipComplete() && { return {std::move(GenericConfig).SkipComplete(), std::move(ExtraConfig)}; }

base::Result<std::shared_ptr<CustomResourceDefinitions>> CompletedConfig::New(
    std::shared_ptr<const gserver::DelegationTarget> delegate) && {
  // Checked before anything is moved or built, so a refusal has no side effects.
  if (!ExtraConfig.CRDRESTOptionsGetter) return base::InvalidArgument("the custom resource server needs a CRDRESTOptionsGetter");
  const gserver::Config& generic = *GenericConfig.config;
  // The getter and the delegate's handler are copied out first, because the call to gserver::New
  // moves both the configuration and the delegate away. `generic` must not be used after it.
  auto getter = generic.RESTOptionsGetter;
  base::http::Handler delegate_handler = delegate ? delegate->UnprotectedHandler() : base::http::Handler();
  UNICORV_ASSIGN_OR_RETURN(auto gs, gserver::New(std::move(GenericConfig), "apiextensions-apiserver", std::move(delegate)));

  // The shared pointer to Codecs() has a deleter that does nothing: the codecs are not owned here
  // and must not be freed with the group info.
  gserver::APIGroupInfo info = gserver::NewDefaultAPIGroupInfo(
      api::kGroupName, Registry(), &Scheme(), &machinery::apis::meta::v1::ParameterCodec(),
      std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer>(&Codecs(), [](const auto*) {}));
  info.GroupMeta.GroupVersion = api::v1beta1::SchemeGroupVersion();
  UNICORV_ASSIGN_OR_RETURN(auto storage, registry::customresourcedefinition::NewStorage(&Scheme(), getter));
  info.VersionedResourcesStorageMap["v1beta1"] = {
      {"customresourcedefinitions", storage.CustomResourceDefinition},
      {"customresourcedefinitions/status", storage.Status},
  };
  UNICORV_RETURN_IF_ERROR(gs->InstallAPIGroup(info));

  auto out = std::make_shared<CustomResourceDefinitions>();
  out->GenericAPIServer = gs;
  std::shared_ptr<CS> clientset;
  if (gs->LoopbackClientConfig()) {
    auto cs = CS::NewForConfig(*gs->LoopbackClientConfig());
    if (cs.ok()) clientset = std::move(cs).value();
    const char* versions = std::getenv("CORV_API_VERSIONS");
    // A failure is fatal only when the variable is unset or empty. With a value such as "v1" it is
    // logged below and the build goes on with a null clientset.
    if (!cs.ok() && (versions == nullptr || *versions == '\0')) {
      return base::Status(cs.status().code(), "failed to create clientset: " + std::string(cs.status().message()));
    }
    // `versions` cannot be null here, since that case has returned above.
    if (!cs.ok()) {
      base::LogError("Failed to create clientset with CORV_API_VERSIONS={}. CORV_API_VERSIONS is only for testing. "
                     "Things will break.",
                     base::strings::Quote(versions));
    }
  }
  out->Informers = std::make_shared<client::informers::internalversion::SharedInformerFactory>(
      clientset, std::chrono::minutes(5));

  // Covers a null delegate as well as one whose handler is empty, so the handlers below can call
  // this without a check.
  if (!delegate_handler) {
    delegate_handler = [](base::http::ServerRequest&, base::http::ResponseWriter& w) {
      (void)w.Send(base::http::PlainError(404, "404 page not found"));
    };
  }
  auto versions = std::make_shared<VersionDiscoveryHandler>(delegate_handler);
  auto groups = std::make_shared<GroupDiscoveryHandler>(delegate_handler);
  auto crd_informer = out->Informers->Apiextensions().InternalVersion().CustomResourceDefinitions();
  auto parts = std::make_shared<Parts>();
  parts->handler = std::make_shared<CRDHandler>(versions, groups, gs->RequestContextMapper(), crd_informer.Lister(),
                                                delegate_handler, ExtraConfig.CRDRESTOptionsGetter,
                                                gs->AdmissionControl());
  base::http::Handler h = [handler = parts->handler](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    handler->ServeHTTP(req, w);
  };
  // Two routes are needed: the exact path "/apis", and everything under "/apis/".
  gs->Handler().NonRESTMux().Handle("/apis", h);
  gs->Handler().NonRESTMux().HandlePrefix("/apis/", h);
  // The field is a shared_ptr<void>, but the control block remembers the real type, so dropping it
  // still runs ~Parts and waits for the controllers.
  out->Parts = parts;
  // Without a client the controllers cannot run, so no hook is added; the routes above stay in
  // place.
  if (!clientset) return out;

  auto crds = clientset->Apiextensions()->CustomResourceDefinitions();
  parts->discovery = std::make_shared<DiscoveryController>(crd_informer.Informer(), crd_informer.Lister(), versions,
                                                           groups, gs->RequestContextMapper());
  parts->naming = std::make_shared<controller::status::NamingConditionController>(crd_informer.Informer(),
                                                                                 crd_informer.Lister(), crds);
  parts->finalizer = std::make_shared<controller::finalizer::CRDFinalizer>(
      crd_informer.Informer(), crd_informer.Lister(), crds,
      [handler = std::weak_ptr<CRDHandler>(parts->handler)](const api::CustomResourceDefinition& crd) {
        // Stays empty when the handler is gone. Otherwise one storage object serves as both lister
        // and deleter.
        controller::finalizer::ListerCollectionDeleter out;
        if (auto hd = handler.lock()) {
          auto storage = hd->GetCustomResourceListerCollectionDeleter(crd);
          out.Lister = storage;
          out.Deleter = storage;
        }
        return out;
      });

  auto informers = out->Informers;
  (void)gs->AddPostStartHook("start-apiextensions-informers", [informers](const gserver::PostStartHookContext& ctx) {
    (void)informers->Start(ctx.StopCh);
    return base::OkStatus();
  });
  // A strong pointer in the hook would let the generic server keep the parts alive after their
  // owner has dropped them.
  std::weak_ptr<Parts> weak = parts;
  (void)gs->AddPostStartHook("start-apiextensions-controllers", [weak](const gserver::PostStartHookContext& ctx) {
    auto p = weak.lock();
    if (!p) return base::OkStatus();
    // The raw pointer is enough: Start calls each function before it returns, and `p` holds the
    // parts until the hook ends.
    Parts* raw = p.get();
    p->Start(ctx.StopCh, [raw](std::stop_token stop) { return raw->discovery->Start(stop); });
    p->Start(ctx.StopCh, [raw](std::stop_token stop) { return raw->naming->Start(stop); });
    p->Start(ctx.StopCh, [raw](std::stop_token stop) { return raw->finalizer->Start(5, stop); });
    return base::OkStatus();
  });
  return out;
}

}  // namespace unicorv::extensions_server::apiserver
