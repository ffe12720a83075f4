// Pod presets: environment, environment sources, volumes and mounts to inject
// into the pods a selector picks. The internal and v1alpha1 forms share these
// records (the carried core records are the same in both). Absent lists are
// kept apart from empty ones: validation needs at least one present.
#pragma once

#include <optional>
#include <vector>

#include "machinery/runtime/scheme.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::apis::settings {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "settings.cvz.internal";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

struct PodPresetSpec {
  metav1::LabelSelector Selector;
  std::optional<std::vector<api::EnvVar>> Env;
  std::optional<std::vector<api::EnvFromSource>> EnvFrom;
  std::optional<std::vector<api::Volume>> Volumes;
  std::optional<std::vector<api::VolumeMount>> VolumeMounts;
  bool operator==(const PodPresetSpec&) const = default;
};
UNICORV_DECLARE_RECORD(PodPresetSpec);

struct PodPreset {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  PodPresetSpec Spec;
  bool operator==(const PodPreset&) const = default;
};
UNICORV_DECLARE_RECORD(PodPreset);

struct PodPresetList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<PodPreset> Items;
  bool operator==(const PodPresetList&) const = default;
};
UNICORV_DECLARE_RECORD(PodPresetList);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::settings
