/*
 * Registers the v1 types, their defaults and their conversions with a scheme. AddToScheme is the
 * entry point: it hands the scheme to one shared builder, which holds the four registration
 * functions.
 */
#include "pkg/api/v1/register.h"

#include "machinery/apis/meta/v1/register.h"
#include "pkg/api/v1/conversion.h"
#include "pkg/api/v1/defaults.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::v1 {

namespace runtime = machinery::runtime;

// A kind missing from this list is unknown to the scheme under v1, so GetReference cannot find a
// kind for an object that does not state its own.
base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Pod, PodList, PodStatusResult, PodTemplate, PodTemplateList, ReplicationController,
                        ReplicationControllerList, Service, ServiceProxyOptions, ServiceList, Endpoints,
                        EndpointsList, Node, NodeList, NodeProxyOptions, Binding, Event, EventList, List, LimitRange,
                        LimitRangeList, ResourceQuota, ResourceQuotaList, Namespace, NamespaceList, Secret,
                        SecretList, ServiceAccount, ServiceAccountList, PersistentVolume, PersistentVolumeList,
                        PersistentVolumeClaim, PersistentVolumeClaimList, PodAttachOptions, PodLogOptions,
                        PodExecOptions, PodPortForwardOptions, PodProxyOptions, ComponentStatus,
                        ComponentStatusList, SerializedReference, RangeAllocation, ConfigMap, ConfigMapList>(
      SchemeGroupVersion());
  // Status belongs to the meta package but is registered under this group version as well.
  scheme->AddKnownTypes<metav1::Status>(SchemeGroupVersion());
  metav1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

base::Status addDefaultingFuncs(runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

// The builder is created on the first call, with its functions registered exactly once, and is
// never deleted, so it stays usable during program exit.
runtime::SchemeBuilder& SchemeBuilder() {
  static runtime::SchemeBuilder* b = [] {
    auto* builder = new runtime::SchemeBuilder();
    builder->Register(AddKnownTypes);
    builder->Register(addDefaultingFuncs);
    builder->Register(AddConversionFuncs);
    builder->Register(AddFastPathConversionFuncs);
    return builder;
  }();
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::api::v1
