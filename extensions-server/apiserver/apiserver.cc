#include "extensions-server/apiserver/apiserver.h"

#include <cstdlib>

#include "base/log.h"
#include "extensions-server/apis/apiextensions/types.h"
#include "extensions-server/apis/apiextensions/v1beta1/register.h"
#include "extensions-server/apiserver/scheme.h"
#include "extensions-server/client/clientset/internalclientset/clientset.h"
#include "extensions-server/registry/customresourcedefinition/storage.h"
#include "machinery/apis/meta/v1/register.h"
#include "server/server/apigroup.h"

namespace unicorv::extensions_server::apiserver {

namespace gserver = ::unicorv::server::server;
namespace api = ::unicorv::extensions_server::apis::apiextensions;
using CS = client::clientset::internalclientset::Clientset;

CompletedConfig Config::Complete() && {
  GenericConfig.EnableDiscovery = false;
  machinery::version::Info v;
  v.Major = "0";
  v.Minor = "1";
  GenericConfig.Version = v;
  auto c = std::move(GenericConfig).Complete();
  return {std::move(c), std::move(ExtraConfig)};
}

CompletedConfig Config::SkipComplete() && { return {std::move(GenericConfig).SkipComplete(), std::move(ExtraConfig)}; }

base::Result<std::shared_ptr<CustomResourceDefinitions>> CompletedConfig::New(
    std::shared_ptr<const gserver::DelegationTarget> delegate) && {
  const gserver::Config& generic = *GenericConfig.config;
  auto getter = generic.RESTOptionsGetter;
  UNICORV_ASSIGN_OR_RETURN(auto gs, gserver::New(std::move(GenericConfig), "apiextensions-apiserver", std::move(delegate)));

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
    if (!cs.ok() && (versions == nullptr || *versions == '\0')) {
      return base::Status(cs.status().code(), "failed to create clientset: " + std::string(cs.status().message()));
    }
    if (!cs.ok()) {
      base::LogError("Failed to create clientset with CORV_API_VERSIONS={}. CORV_API_VERSIONS is only for testing. "
                     "Things will break.",
                     versions);
    }
  }
  out->Informers = std::make_shared<client::informers::internalversion::SharedInformerFactory>(
      clientset, std::chrono::minutes(5));
  if (!clientset) return out;

  auto informers = out->Informers;
  (void)gs->AddPostStartHook("start-apiextensions-informers", [informers](const gserver::PostStartHookContext& ctx) {
    (void)informers->Start(ctx.StopCh);
    return base::OkStatus();
  });
  return out;
}

}  // namespace unicorv::extensions_server::apiserver
