/*
 * Maps the preset records to their JSON members and registers them with a scheme under the
 * internal version, with AddToScheme going through the one shared builder.
 */
#include "pkg/apis/settings/types.h"

namespace unicorv::pkg::apis::settings {

namespace runtime = machinery::runtime;

// With omitempty an absent list is left out, but a present empty one is still written as [].
UNICORV_RECORD(PodPresetSpec,
    UNICORV_FIELD(Selector, "selector"),
    UNICORV_FIELD(Env, "env,omitempty"),
    UNICORV_FIELD(EnvFrom, "envFrom,omitempty"),
    UNICORV_FIELD(Volumes, "volumes,omitempty"),
    UNICORV_FIELD(VolumeMounts, "volumeMounts,omitempty"))
UNICORV_RECORD(PodPreset,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata"),
    UNICORV_FIELD(Spec, "spec"))
UNICORV_RECORD(PodPresetList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata"),
    UNICORV_FIELD(Items, "items"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<PodPreset, PodPresetList>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Allocated once and never deleted, so it stays usable during static destruction.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::settings
