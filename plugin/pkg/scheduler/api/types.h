// The scheduler policy, internal form: which predicates and priorities a
// scheduler uses (by name, with weights and optional arguments that make
// new ones), its outside extenders, and the symmetric weight of required
// pod affinity. The file is written in the v1 form (api/v1); this form has
// no JSON names, so a document without "apiVersion" uses the bare field
// names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::plugin::pkg::scheduler::api {

namespace metav1 = machinery::apis::meta::v1;

// A priority weight times the best score (10) must fit in a signed 64-bit
// integer: weights stay below (2^63 - 1) / 10.
inline constexpr int64_t kMaxPriority = 10;
inline constexpr int64_t kMaxWeight = INT64_MAX / kMaxPriority;

struct ServiceAffinity {
  std::vector<std::string> Labels;
  bool operator==(const ServiceAffinity&) const = default;
};
UNICORV_DECLARE_RECORD(ServiceAffinity);

struct LabelsPresence {
  std::vector<std::string> Labels;
  bool Presence = false;
  bool operator==(const LabelsPresence&) const = default;
};
UNICORV_DECLARE_RECORD(LabelsPresence);

struct PredicateArgument {
  std::optional<api::ServiceAffinity> ServiceAffinity;
  std::optional<api::LabelsPresence> LabelsPresence;
  bool operator==(const PredicateArgument&) const = default;
};
UNICORV_DECLARE_RECORD(PredicateArgument);

struct PredicatePolicy {
  std::string Name;
  std::optional<PredicateArgument> Argument;
  bool operator==(const PredicatePolicy&) const = default;
};
UNICORV_DECLARE_RECORD(PredicatePolicy);

struct ServiceAntiAffinity {
  std::string Label;
  bool operator==(const ServiceAntiAffinity&) const = default;
};
UNICORV_DECLARE_RECORD(ServiceAntiAffinity);

struct LabelPreference {
  std::string Label;
  bool Presence = false;
  bool operator==(const LabelPreference&) const = default;
};
UNICORV_DECLARE_RECORD(LabelPreference);

struct PriorityArgument {
  std::optional<api::ServiceAntiAffinity> ServiceAntiAffinity;
  std::optional<api::LabelPreference> LabelPreference;
  bool operator==(const PriorityArgument&) const = default;
};
UNICORV_DECLARE_RECORD(PriorityArgument);

struct PriorityPolicy {
  std::string Name;
  int64_t Weight = 0;
  std::optional<PriorityArgument> Argument;
  bool operator==(const PriorityPolicy&) const = default;
};
UNICORV_DECLARE_RECORD(PriorityPolicy);

// The TLS client settings of an extender (those of the REST client).
struct ExtenderTLSConfig {
  bool Insecure = false;
  std::string ServerName;
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  std::string CertData;
  std::string KeyData;
  std::string CAData;
  bool operator==(const ExtenderTLSConfig&) const = default;
};
UNICORV_DECLARE_RECORD(ExtenderTLSConfig);

struct ExtenderConfig {
  std::string URLPrefix;
  std::string FilterVerb;      // empty: does not filter
  std::string PrioritizeVerb;  // empty: does not score
  int64_t Weight = 0;
  std::string BindVerb;  // empty: does not bind
  bool EnableHttps = false;
  std::optional<ExtenderTLSConfig> TLSConfig;
  int64_t HTTPTimeout = 0;  // nanoseconds; 0: the extender's default
  bool NodeCacheCapable = false;
  bool operator==(const ExtenderConfig&) const = default;
};
UNICORV_DECLARE_RECORD(ExtenderConfig);

struct Policy {
  metav1::TypeMeta TypeMeta;
  std::vector<PredicatePolicy> Predicates;
  std::vector<PriorityPolicy> Priorities;
  std::vector<ExtenderConfig> ExtenderConfigs;
  int64_t HardPodAffinitySymmetricWeight = 0;  // 0 keeps the server's value
  bool operator==(const Policy&) const = default;
};
UNICORV_DECLARE_RECORD(Policy);

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("", machinery::runtime::kAPIVersionInternal);
}
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();

}  // namespace unicorv::plugin::pkg::scheduler::api
