/*
 * Ties each record's members to their serialized names and options, and registers the top-level
 * kinds under the internal group version. Nested records such as rules and hooks are described
 * here but not registered, because they only occur inside those kinds. Registration goes from
 * AddToScheme through the shared builder to AddKnownTypes.
 */
#include "pkg/apis/admissionregistration/types.h"

namespace unicorv::pkg::apis::admissionregistration {

namespace runtime = machinery::runtime;

// The quoted names are the keys used in JSON, so changing one changes the format that clients must
// send.
UNICORV_RECORD(Rule,
    UNICORV_FIELD(APIGroups, "apiGroups,omitempty"),
    UNICORV_FIELD(APIVersions, "apiVersions,omitempty"),
    UNICORV_FIELD(Resources, "resources,omitempty"))
// Inline in JSON; field 2 of the protobuf form, where the store keeps it.
UNICORV_RECORD(RuleWithOperations,
    UNICORV_FIELD(Operations, "operations,omitempty"),
    UNICORV_INLINE(Rule).Proto(2))
UNICORV_RECORD(Initializer,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Rules, "rules,omitempty"),
    UNICORV_FIELD(FailurePolicy, "failurePolicy,omitempty"))
UNICORV_RECORD(InitializerConfiguration,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Initializers, "initializers,omitempty").Patch("merge", "name"))
UNICORV_RECORD(ServiceReference,
    UNICORV_FIELD(Namespace, "namespace"),
    UNICORV_FIELD(Name, "name"))
UNICORV_RECORD(AdmissionHookClientConfig,
    UNICORV_FIELD(Service, "service"),
    UNICORV_FIELD(CABundle, "caBundle"))
UNICORV_RECORD(ExternalAdmissionHook,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(ClientConfig, "clientConfig"),
    UNICORV_FIELD(Rules, "rules,omitempty"),
    UNICORV_FIELD(FailurePolicy, "failurePolicy,omitempty"))
UNICORV_RECORD(ExternalAdmissionHookConfiguration,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(ExternalAdmissionHooks, "externalAdmissionHooks,omitempty").Patch("merge", "name"))
UNICORV_RECORD(InitializerConfigurationList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata,omitempty"),
    UNICORV_FIELD(Items, "items"))
UNICORV_RECORD(ExternalAdmissionHookConfigurationList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata,omitempty"),
    UNICORV_FIELD(Items, "items"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  // v1alpha1 registers these same C++ types under its own version, so a kind added here needs
  // adding there too if it is to be served.
  scheme->AddKnownTypes<InitializerConfiguration, InitializerConfigurationList, ExternalAdmissionHookConfiguration,
                        ExternalAdmissionHookConfigurationList>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Created on the first call and never deleted, so no destructor runs at exit while other static
  // objects may still use it. Every caller gets the same builder.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::admissionregistration
