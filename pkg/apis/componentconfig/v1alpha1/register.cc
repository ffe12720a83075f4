/*
 * Registers the three versioned records and their defaulting walkers by handing two steps to a
 * builder, which AddToScheme then applies to the caller's scheme.
 */
#include "pkg/apis/componentconfig/v1alpha1/register.h"

#include "pkg/apis/componentconfig/v1alpha1/defaults.h"
#include "pkg/apis/componentconfig/v1alpha1/types.h"

namespace unicorv::pkg::apis::componentconfig::v1alpha1 {

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<CorvProxyConfiguration, CorvSchedulerConfiguration, CorvletConfiguration>(SchemeGroupVersion());
  return base::OkStatus();
}

namespace {

// The defaulting step of the builder: the walkers of the three records.
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

}  // namespace

// One builder per process, created on first use and never deleted; callers get a reference to that
// shared object.
machinery::runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes, addDefaultingFuncs});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::componentconfig::v1alpha1
