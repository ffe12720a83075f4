/*
 * Registers the v1alpha1 presets and their defaulting functions with a scheme. Presets have no
 * volume or environment rules of their own: both are lent to a scratch core pod spec, defaulted
 * there and moved back.
 */
#include "pkg/apis/settings/v1alpha1/register.h"

#include "machinery/apis/meta/v1/register.h"
#include "pkg/api/v1/defaults.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::apis::settings::v1alpha1 {

namespace runtime = machinery::runtime;

void SetObjectDefaults_PodPreset(PodPreset* obj) {
  // The core pod spec walk holds the volume and environment rules; run it on
  // a scratch spec and take back only what the preset carries.
  api::v1::PodSpec scratch;
  // Moving out the vector leaves the optional engaged, so the same test after the walk still tells
  // present from absent.
  if (obj->Spec.Volumes) scratch.Volumes = std::move(*obj->Spec.Volumes);
  if (obj->Spec.Env) {
    // The container exists only when Env is present; the read of Containers[0] after the walk
    // relies on the same condition.
    scratch.Containers.emplace_back();
    scratch.Containers[0].Env = std::move(*obj->Spec.Env);
  }
  api::v1::SetDefaults_PodSpecWalk(&scratch);
  if (obj->Spec.Volumes) obj->Spec.Volumes = std::move(scratch.Volumes);
  if (obj->Spec.Env) obj->Spec.Env = std::move(scratch.Containers[0].Env);
}

void SetObjectDefaults_PodPresetList(PodPresetList* obj) {
  for (auto& item : obj->Items) SetObjectDefaults_PodPreset(&item);
}

base::Status RegisterDefaults(runtime::Scheme* scheme) {
  scheme->AddTypeDefaultingFunc<PodPreset>(SetObjectDefaults_PodPreset);
  // Lists need their own entry, which applies the preset defaults to each item.
  scheme->AddTypeDefaultingFunc<PodPresetList>(SetObjectDefaults_PodPresetList);
  return base::OkStatus();
}

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<PodPreset, PodPresetList>(SchemeGroupVersion());
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, RegisterDefaults});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::settings::v1alpha1
