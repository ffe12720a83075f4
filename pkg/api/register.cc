/*
 * Builds one process-wide set of core API values and hands out references to it. The first
 * accessor call constructs the whole set, including a builder that already holds AddKnownTypes.
 * Registration is a separate step: no kind enters a scheme until AddToScheme runs that builder,
 * and it fills whichever scheme the caller passes, not just the shared one. The codec factory and
 * parameter codec are created from the address of the shared scheme.
 */
#include "pkg/api/register.h"

#include <cstdlib>
#include <memory>

#include "pkg/api/types.h"

namespace unicorv::pkg::api {

namespace runtime = machinery::runtime;

namespace {

// One holder so that the values are made in their fixed order on first use.
struct Globals {
  machinery::machinery::announced::APIGroupFactoryRegistry registry;
  std::unique_ptr<machinery::machinery::registered::APIRegistrationManager> manager;
  runtime::Scheme scheme;
  std::unique_ptr<runtime::serializer::CodecFactory> codecs;
  std::unique_ptr<runtime::ParameterCodec> parameter_codec;
  runtime::SchemeBuilder builder;

  Globals() {
    const char* env = std::getenv("CORV_API_VERSIONS");
    // getenv returns null for an unset variable; the fallback keeps a null pointer from reaching
    // NewOrDie.
    manager = machinery::machinery::registered::APIRegistrationManager::NewOrDie(env ? env : "");
    // Takes the address of the scheme member, so the holder must stay where it was built.
    codecs = std::make_unique<runtime::serializer::CodecFactory>(&scheme);
    parameter_codec = runtime::NewParameterCodec(&scheme);
    builder.Register(AddKnownTypes);
  }
};

Globals& G() {
  // Never deleted, so the references handed out stay valid during static destruction at exit; the
  // language makes the first construction thread-safe.
  static Globals* g = new Globals();
  return *g;
}

}  // namespace

machinery::machinery::announced::APIGroupFactoryRegistry& GroupFactoryRegistry() { return G().registry; }
machinery::machinery::registered::APIRegistrationManager& Registry() { return *G().manager; }
runtime::Scheme& Scheme() { return G().scheme; }
const runtime::serializer::CodecFactory& Codecs() { return *G().codecs; }
const runtime::ParameterCodec& ParameterCodec() { return *G().parameter_codec; }
runtime::SchemeBuilder& SchemeBuilder() { return G().builder; }
base::Status AddToScheme(runtime::Scheme* scheme) { return G().builder.AddToScheme(scheme); }

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  const auto* type_meta = machinery::reflect::TypeOf<metav1::TypeMeta>();
  // Source and destination are the same type, so the entry covers one TypeMeta converted onto
  // another.
  scheme->AddIgnoredConversionType(type_meta, type_meta);
  scheme->AddKnownTypes<Pod, PodList, PodStatusResult, PodTemplate, PodTemplateList, ReplicationControllerList,
                        ReplicationController, ServiceList, Service, ServiceProxyOptions, NodeList, Node,
                        NodeProxyOptions, Endpoints, EndpointsList, Binding, Event, EventList, List, LimitRange,
                        LimitRangeList, ResourceQuota, ResourceQuotaList, Namespace, NamespaceList, ServiceAccount,
                        ServiceAccountList, Secret, SecretList, PersistentVolume, PersistentVolumeList,
                        PersistentVolumeClaim, PersistentVolumeClaimList, PodAttachOptions, PodLogOptions,
                        PodExecOptions, PodPortForwardOptions, PodProxyOptions, ComponentStatus,
                        ComponentStatusList, SerializedReference, RangeAllocation, ConfigMap, ConfigMapList>(
      SchemeGroupVersion());
  return base::OkStatus();
}

runtime::schema::GroupKind Kind(const std::string& kind) { return runtime::schema::GroupKind{kGroupName, kind}; }
runtime::schema::GroupResource Resource(const std::string& resource) {
  return runtime::schema::GroupResource{kGroupName, resource};
}

}  // namespace unicorv::pkg::api
