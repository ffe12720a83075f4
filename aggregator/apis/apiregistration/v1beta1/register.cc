/*
 * Registers the shared APIService records a second time, now under the external v1beta1 version.
 * Since both versions use the same C++ types, a field added to those records shows up in both.
 */
#include "aggregator/apis/apiregistration/v1beta1/register.h"

#include "machinery/apis/meta/v1/register.h"

namespace unicorv::aggregator::apis::apiregistration::v1beta1 {

namespace runtime = machinery::runtime;

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<APIService, APIServiceList>(SchemeGroupVersion());
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::aggregator::apis::apiregistration::v1beta1
