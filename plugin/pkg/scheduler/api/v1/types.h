// The scheduler policy file's form (kind "Policy", apiVersion "v1"): the
// internal records with JSON names; keys match byte for byte.
#pragma once

#include "plugin/pkg/scheduler/api/types.h"

namespace unicorv::plugin::pkg::scheduler::api::v1 {

using api::ExtenderTLSConfig;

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
  std::optional<v1::ServiceAffinity> ServiceAffinity;
  std::optional<v1::LabelsPresence> LabelsPresence;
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
  std::optional<v1::ServiceAntiAffinity> ServiceAntiAffinity;
  std::optional<v1::LabelPreference> LabelPreference;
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
  int64_t HardPodAffinitySymmetricWeight = 0;
  bool operator==(const Policy&) const = default;
};
UNICORV_DECLARE_RECORD(Policy);

inline machinery::runtime::GroupVersion SchemeGroupVersion() { return machinery::runtime::GroupVersion("", "v1"); }
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();

}  // namespace unicorv::plugin::pkg::scheduler::api::v1
