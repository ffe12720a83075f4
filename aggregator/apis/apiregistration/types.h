// The APIService kind: one group version registered with the aggregator,
// served in this process (no service) or by a service in the cluster. The
// internal and v1beta1 forms share these records field for field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/time.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::aggregator::apis::apiregistration {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "apiregistration.cvz.internal";
// Names the internal version, the in-memory form; v1beta1 has a function of the same name in its
// own namespace.
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

// Names a service in the cluster. Validation requires both parts once a reference is present.
struct ServiceReference {
  std::string Namespace;
  std::string Name;
  bool operator==(const ServiceReference&) const = default;
};
UNICORV_DECLARE_RECORD(ServiceReference);

struct APIServiceSpec {
  // Absent: the group version is served in this process.
  std::optional<ServiceReference> Service;
  // Empty for the legacy group only, which validation accepts with version "v1" and no other.
  std::string Group;
  std::string Version;
  // Validation accepts true only for an object that has a Service and no CABundle.
  bool InsecureSkipTLSVerify = false;
  // Empty means no bundle. An object served in this process may not carry one.
  machinery::reflect::Bytes CABundle;
  // Orders the groups, higher first. Valid values are 1 to 19999, so the default of 0 fails
  // validation and a value must be set.
  int32_t GroupPriorityMinimum = 0;
  // Orders versions inside one group, higher first. Valid values are 1 to 999, so here too the
  // default of 0 is rejected.
  int32_t VersionPriority = 0;
  bool operator==(const APIServiceSpec&) const = default;
};
UNICORV_DECLARE_RECORD(APIServiceSpec);

inline constexpr char kAvailable[] = "Available";
// Condition statuses are strings rather than a bool because there is a third state, Unknown.
// Validation rejects other texts, and the comparison is case-sensitive.
inline constexpr char kConditionTrue[] = "True";
inline constexpr char kConditionFalse[] = "False";
inline constexpr char kConditionUnknown[] = "Unknown";

struct APIServiceCondition {
  std::string Type;
  std::string Status;
  // Moves only when Status changes, provided that updates go through SetAPIServiceCondition.
  metav1::Time LastTransitionTime;
  std::string Reason;
  std::string Message;
  bool operator==(const APIServiceCondition&) const = default;
};
UNICORV_DECLARE_RECORD(APIServiceCondition);

struct APIServiceStatus {
  // SetAPIServiceCondition looks entries up by type and updates the first match, so a list built
  // through it has one entry per type.
  std::vector<APIServiceCondition> Conditions;
  bool operator==(const APIServiceStatus&) const = default;
};
UNICORV_DECLARE_RECORD(APIServiceStatus);

struct APIService {
  metav1::TypeMeta TypeMeta;
  // The name is not free: it must be the version, a dot and the group, such as
  // "v1alpha1.wardle.example". Code that has only the name can therefore recover both parts.
  metav1::ObjectMeta ObjectMeta;
  APIServiceSpec Spec;
  APIServiceStatus Status;
  bool operator==(const APIService&) const = default;
};
UNICORV_DECLARE_RECORD(APIService);

struct APIServiceList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<APIService> Items;
  bool operator==(const APIServiceList&) const = default;
};
UNICORV_DECLARE_RECORD(APIServiceList);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::aggregator::apis::apiregistration
