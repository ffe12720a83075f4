// The v1alpha1 form of the admission control configuration file; the inline
// configuration is raw JSON. No defaults.
#pragma once

#include <string>
#include <vector>

#include "server/apis/apiserver/types.h"

namespace unicorv::server::apis::apiserver::v1alpha1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1alpha1");
}

struct AdmissionPluginConfiguration {
  std::string Name;
  std::string Path;
  machinery::runtime::RawExtension Configuration;
  bool operator==(const AdmissionPluginConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(AdmissionPluginConfiguration);

struct AdmissionConfiguration {
  metav1::TypeMeta TypeMeta;
  std::vector<AdmissionPluginConfiguration> Plugins;
  bool operator==(const AdmissionConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(AdmissionConfiguration);

// Raw JSON becomes an Unknown of content type "application/json"; empty or
// "null" becomes absent. And back.
base::Status Convert(const AdmissionPluginConfiguration& in, apiserver::AdmissionPluginConfiguration& out);
base::Status Convert(const apiserver::AdmissionPluginConfiguration& in, AdmissionPluginConfiguration& out);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::server::apis::apiserver::v1alpha1
