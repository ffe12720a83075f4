// The v1alpha1 pod presets and their defaults (the core v1 defaults of the
// environment variables and volumes they carry).
#pragma once

#include "pkg/apis/settings/types.h"

namespace unicorv::pkg::apis::settings::v1alpha1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1alpha1");
}

void SetObjectDefaults_PodPreset(PodPreset* obj);
void SetObjectDefaults_PodPresetList(PodPresetList* obj);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::settings::v1alpha1
