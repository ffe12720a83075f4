// Admission registration records (internal form): initializers that new
// objects must pass and external admission webhooks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::admissionregistration {

namespace metav1 = machinery::apis::meta::v1;

// Both the internal and the v1alpha1 group versions are built from this name. It has to equal the
// part before the slash in an object's apiVersion.
inline constexpr char kGroupName[] = "admissionregistration.cvz.internal";
// The nested v1alpha1 namespace declares a function of the same name, so an unqualified call there
// gives v1alpha1 and not this internal version.
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

using FailurePolicyType = std::string;
// The type is a plain string, so other values can be held and decoded; validation then refuses
// whatever is neither of these two.
inline constexpr char kIgnore[] = "Ignore";
inline constexpr char kFail[] = "Fail";

using OperationType = std::string;

// Validation wants an entry in each list, and "*" in groups or versions must stand alone. An empty
// string is accepted as a group but refused as a version or resource.
struct Rule {
  std::vector<std::string> APIGroups;
  std::vector<std::string> APIVersions;
  std::vector<std::string> Resources;
  bool operator==(const Rule&) const = default;
};
UNICORV_DECLARE_RECORD(Rule);

struct RuleWithOperations {
  // Compared case-sensitively: "CREATE" is valid, "create" is not. "*" must be the sole entry.
  std::vector<OperationType> Operations;
  // The type is qualified because the member has the same name and would otherwise change what
  // Rule means inside this struct.
  admissionregistration::Rule Rule;  // inline: its fields sit beside Operations
  bool operator==(const RuleWithOperations&) const = default;
};
UNICORV_DECLARE_RECORD(RuleWithOperations);

struct Initializer {
  // Must be a DNS subdomain with at least two dots, such as "a.b.c". It is also the merge key for
  // patches to the enclosing list.
  std::string Name;
  std::vector<admissionregistration::Rule> Rules;
  // Unset and empty differ: v1alpha1 defaulting turns unset into "Ignore" but leaves an empty
  // string, which validation then rejects.
  std::optional<FailurePolicyType> FailurePolicy;
  bool operator==(const Initializer&) const = default;
};
UNICORV_DECLARE_RECORD(Initializer);

struct InitializerConfiguration {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<Initializer> Initializers;
  bool operator==(const InitializerConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(InitializerConfiguration);

struct ServiceReference {
  std::string Namespace;
  std::string Name;
  bool operator==(const ServiceReference&) const = default;
};
UNICORV_DECLARE_RECORD(ServiceReference);

struct AdmissionHookClientConfig {
  ServiceReference Service;
  machinery::reflect::Bytes CABundle;
  bool operator==(const AdmissionHookClientConfig&) const = default;
};
UNICORV_DECLARE_RECORD(AdmissionHookClientConfig);

struct ExternalAdmissionHook {
  std::string Name;
  AdmissionHookClientConfig ClientConfig;
  std::vector<RuleWithOperations> Rules;
  std::optional<FailurePolicyType> FailurePolicy;
  bool operator==(const ExternalAdmissionHook&) const = default;
};
UNICORV_DECLARE_RECORD(ExternalAdmissionHook);

struct ExternalAdmissionHookConfiguration {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<ExternalAdmissionHook> ExternalAdmissionHooks;
  bool operator==(const ExternalAdmissionHookConfiguration&) const = default;
};
UNICORV_DECLARE_RECORD(ExternalAdmissionHookConfiguration);

struct InitializerConfigurationList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<InitializerConfiguration> Items;
  bool operator==(const InitializerConfigurationList&) const = default;
};
UNICORV_DECLARE_RECORD(InitializerConfigurationList);

struct ExternalAdmissionHookConfigurationList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<ExternalAdmissionHookConfiguration> Items;
  bool operator==(const ExternalAdmissionHookConfigurationList&) const = default;
};
UNICORV_DECLARE_RECORD(ExternalAdmissionHookConfigurationList);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::admissionregistration
