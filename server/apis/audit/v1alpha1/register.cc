/*
 * Registers the audit records under v1alpha1 as well. No conversion functions are added, because
 * both versions share one set of C++ types.
 */
#include "server/apis/audit/v1alpha1/register.h"

#include "machinery/apis/meta/v1/register.h"

namespace unicorv::server::apis::audit::v1alpha1 {

namespace runtime = machinery::runtime;

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Event, EventList, Policy, PolicyList>(SchemeGroupVersion());
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::server::apis::audit::v1alpha1
