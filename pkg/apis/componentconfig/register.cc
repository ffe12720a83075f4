#include "pkg/apis/componentconfig/register.h"

#include "pkg/apis/componentconfig/types.h"

namespace unicorv::pkg::apis::componentconfig {

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<CorvProxyConfiguration, CorvSchedulerConfiguration, CorvletConfiguration>(SchemeGroupVersion());
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  // Copies go through the field tables, so there is no copy step to add.
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::componentconfig
