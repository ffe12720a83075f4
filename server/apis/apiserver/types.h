// The admission control configuration file: one entry per configured
// plugin, naming a file that holds the plugin's configuration or carrying
// it inline. Internal form; the file is written in v1alpha1.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/types.h"

namespace unicorv::server::apis::apiserver {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "apiserver.cvz.internal";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

struct AdmissionPluginConfiguration {
  std::string Name;
  std::string Path;
  // The inline configuration as JSON; absent when none (or "null").
  std::optional<machinery::runtime::Unknown> Configuration;
  bool operator==(const AdmissionPluginConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(AdmissionPluginConfiguration);

struct AdmissionConfiguration {
  metav1::TypeMeta TypeMeta;
  std::vector<AdmissionPluginConfiguration> Plugins;
  bool operator==(const AdmissionConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(AdmissionConfiguration);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::server::apis::apiserver
