// Custom resource definitions: the declaration of one resource kind that the
// custom resource server serves without compiled types. The internal and
// v1beta1 forms share these records (their fields are identical, so the
// conversion between them copies every member).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::extensions_server::apis::apiextensions {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "apiextensions.cvz.internal";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

// Scopes of the declared resource.
inline constexpr char kClusterScoped[] = "Cluster";
inline constexpr char kNamespaceScoped[] = "Namespaced";

// Condition statuses and types.
inline constexpr char kConditionTrue[] = "True";
inline constexpr char kConditionFalse[] = "False";
inline constexpr char kConditionUnknown[] = "Unknown";
inline constexpr char kEstablished[] = "Established";
inline constexpr char kNamesAccepted[] = "NamesAccepted";
inline constexpr char kTerminating[] = "Terminating";

// Held by a definition being deleted until its custom resources are gone.
inline constexpr char kCustomResourceCleanupFinalizer[] = "customresourcecleanup.apiextensions.cvz.internal";

struct CustomResourceDefinitionNames {
  std::string Plural;
  std::string Singular;
  std::vector<std::string> ShortNames;
  std::string Kind;
  std::string ListKind;
  bool operator==(const CustomResourceDefinitionNames&) const = default;
};
UNICORV_DECLARE_RECORD(CustomResourceDefinitionNames);

struct CustomResourceDefinitionSpec {
  std::string Group;
  std::string Version;
  CustomResourceDefinitionNames Names;
  std::string Scope;
  bool operator==(const CustomResourceDefinitionSpec&) const = default;
};
UNICORV_DECLARE_RECORD(CustomResourceDefinitionSpec);

struct CustomResourceDefinitionCondition {
  std::string Type;
  std::string Status;
  metav1::Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const CustomResourceDefinitionCondition&) const = default;
};
UNICORV_DECLARE_RECORD(CustomResourceDefinitionCondition);

struct CustomResourceDefinitionStatus {
  // Absent is written as null, an empty list as [].
  std::optional<std::vector<CustomResourceDefinitionCondition>> Conditions;
  CustomResourceDefinitionNames AcceptedNames;
  bool operator==(const CustomResourceDefinitionStatus&) const = default;
};
UNICORV_DECLARE_RECORD(CustomResourceDefinitionStatus);

struct CustomResourceDefinition {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  CustomResourceDefinitionSpec Spec;
  CustomResourceDefinitionStatus Status;
  bool operator==(const CustomResourceDefinition&) const = default;
};
UNICORV_DECLARE_RECORD(CustomResourceDefinition);

struct CustomResourceDefinitionList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<CustomResourceDefinition> Items;
  bool operator==(const CustomResourceDefinitionList&) const = default;
};
UNICORV_DECLARE_RECORD(CustomResourceDefinitionList);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::extensions_server::apis::apiextensions
