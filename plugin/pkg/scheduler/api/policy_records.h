// The policy records of both forms, declared once. Each form instantiates
// them with a tag of its own (its records are types of their own, so the
// converter maps one form onto the other by name), and writes its field
// tables from the one member list below: the internal form keys each
// member by its own name, the v1 file form by its JSON name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"

namespace unicorv::plugin::pkg::scheduler::api {

// The TLS client settings of an extender (those of the REST client); the
// same record in both forms.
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

namespace policy {

template <typename Form>
struct ServiceAffinityOf {
  std::vector<std::string> Labels;
  bool operator==(const ServiceAffinityOf&) const = default;
};

template <typename Form>
struct LabelsPresenceOf {
  std::vector<std::string> Labels;
  bool Presence = false;
  bool operator==(const LabelsPresenceOf&) const = default;
};

template <typename Form>
struct PredicateArgumentOf {
  std::optional<ServiceAffinityOf<Form>> ServiceAffinity;
  std::optional<LabelsPresenceOf<Form>> LabelsPresence;
  bool operator==(const PredicateArgumentOf&) const = default;
};

template <typename Form>
struct PredicatePolicyOf {
  std::string Name;
  std::optional<PredicateArgumentOf<Form>> Argument;
  bool operator==(const PredicatePolicyOf&) const = default;
};

template <typename Form>
struct ServiceAntiAffinityOf {
  std::string Label;
  bool operator==(const ServiceAntiAffinityOf&) const = default;
};

template <typename Form>
struct LabelPreferenceOf {
  std::string Label;
  bool Presence = false;
  bool operator==(const LabelPreferenceOf&) const = default;
};

template <typename Form>
struct PriorityArgumentOf {
  std::optional<ServiceAntiAffinityOf<Form>> ServiceAntiAffinity;
  std::optional<LabelPreferenceOf<Form>> LabelPreference;
  bool operator==(const PriorityArgumentOf&) const = default;
};

template <typename Form>
struct PriorityPolicyOf {
  std::string Name;
  int64_t Weight = 0;
  std::optional<PriorityArgumentOf<Form>> Argument;
  bool operator==(const PriorityPolicyOf&) const = default;
};

template <typename Form>
struct ExtenderConfigOf {
  std::string URLPrefix;
  std::string FilterVerb;      // empty: does not filter
  std::string PrioritizeVerb;  // empty: does not score
  int64_t Weight = 0;
  std::string BindVerb;  // empty: does not bind
  bool EnableHttps = false;
  std::optional<ExtenderTLSConfig> TLSConfig;
  int64_t HTTPTimeout = 0;  // nanoseconds; 0: the extender's default
  bool NodeCacheCapable = false;
  bool operator==(const ExtenderConfigOf&) const = default;
};

template <typename Form>
struct PolicyOf {
  machinery::apis::meta::v1::TypeMeta TypeMeta;
  std::vector<PredicatePolicyOf<Form>> Predicates;
  std::vector<PriorityPolicyOf<Form>> Priorities;
  std::vector<ExtenderConfigOf<Form>> ExtenderConfigs;
  int64_t HardPodAffinitySymmetricWeight = 0;  // 0 keeps the server's value
  bool operator==(const PolicyOf&) const = default;
};

}  // namespace policy
}  // namespace unicorv::plugin::pkg::scheduler::api

// The names a form gives the records, with their declarations; in the
// form's namespace, after its tag is declared.
#define UNICORV_POLICY_RECORDS(Form)                                                         \
  using ServiceAffinity = ::unicorv::plugin::pkg::scheduler::api::policy::ServiceAffinityOf<Form>; \
  using LabelsPresence = ::unicorv::plugin::pkg::scheduler::api::policy::LabelsPresenceOf<Form>; \
  using PredicateArgument = ::unicorv::plugin::pkg::scheduler::api::policy::PredicateArgumentOf<Form>; \
  using PredicatePolicy = ::unicorv::plugin::pkg::scheduler::api::policy::PredicatePolicyOf<Form>; \
  using ServiceAntiAffinity = ::unicorv::plugin::pkg::scheduler::api::policy::ServiceAntiAffinityOf<Form>; \
  using LabelPreference = ::unicorv::plugin::pkg::scheduler::api::policy::LabelPreferenceOf<Form>; \
  using PriorityArgument = ::unicorv::plugin::pkg::scheduler::api::policy::PriorityArgumentOf<Form>; \
  using PriorityPolicy = ::unicorv::plugin::pkg::scheduler::api::policy::PriorityPolicyOf<Form>; \
  using ExtenderConfig = ::unicorv::plugin::pkg::scheduler::api::policy::ExtenderConfigOf<Form>; \
  using Policy = ::unicorv::plugin::pkg::scheduler::api::policy::PolicyOf<Form>;           \
  UNICORV_DECLARE_RECORD(ServiceAffinity);                                                   \
  UNICORV_DECLARE_RECORD(LabelsPresence);                                                    \
  UNICORV_DECLARE_RECORD(PredicateArgument);                                                 \
  UNICORV_DECLARE_RECORD(PredicatePolicy);                                                   \
  UNICORV_DECLARE_RECORD(ServiceAntiAffinity);                                               \
  UNICORV_DECLARE_RECORD(LabelPreference);                                                   \
  UNICORV_DECLARE_RECORD(PriorityArgument);                                                  \
  UNICORV_DECLARE_RECORD(PriorityPolicy);                                                    \
  UNICORV_DECLARE_RECORD(ExtenderConfig);                                                    \
  UNICORV_DECLARE_RECORD(Policy)

// The field tables, from one member list: KEY(member, "json name") is the
// form's own choice of key.
#define UNICORV_POLICY_TABLES(KEY)                                                           \
  UNICORV_RECORD(ServiceAffinity, KEY(Labels, "labels"))                                     \
  UNICORV_RECORD(LabelsPresence, KEY(Labels, "labels"), KEY(Presence, "presence"))           \
  UNICORV_RECORD(PredicateArgument, KEY(ServiceAffinity, "serviceAffinity"),                 \
                 KEY(LabelsPresence, "labelsPresence"))                                      \
  UNICORV_RECORD(PredicatePolicy, KEY(Name, "name"), KEY(Argument, "argument"))              \
  UNICORV_RECORD(ServiceAntiAffinity, KEY(Label, "label"))                                   \
  UNICORV_RECORD(LabelPreference, KEY(Label, "label"), KEY(Presence, "presence"))            \
  UNICORV_RECORD(PriorityArgument, KEY(ServiceAntiAffinity, "serviceAntiAffinity"),          \
                 KEY(LabelPreference, "labelPreference"))                                    \
  UNICORV_RECORD(PriorityPolicy, KEY(Name, "name"), KEY(Weight, "weight"), KEY(Argument, "argument")) \
  UNICORV_RECORD(ExtenderConfig, KEY(URLPrefix, "urlPrefix"), KEY(FilterVerb, "filterVerb,omitempty"), \
                 KEY(PrioritizeVerb, "prioritizeVerb,omitempty"), KEY(Weight, "weight,omitempty"), \
                 KEY(BindVerb, "BindVerb"), KEY(EnableHttps, "enableHttps,omitempty"),        \
                 KEY(TLSConfig, "tlsConfig,omitempty"), KEY(HTTPTimeout, "httpTimeout,omitempty"), \
                 KEY(NodeCacheCapable, "nodeCacheCapable,omitempty"))                        \
  UNICORV_RECORD(Policy, UNICORV_INLINE(TypeMeta), KEY(Predicates, "predicates"),            \
                 KEY(Priorities, "priorities"), KEY(ExtenderConfigs, "extenders"),           \
                 KEY(HardPodAffinitySymmetricWeight, "hardPodAffinitySymmetricWeight"))
