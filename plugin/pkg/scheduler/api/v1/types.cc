#include "plugin/pkg/scheduler/api/v1/types.h"

namespace unicorv::plugin::pkg::scheduler::api::v1 {

UNICORV_RECORD(ServiceAffinity, UNICORV_FIELD(Labels, "labels"))
UNICORV_RECORD(LabelsPresence, UNICORV_FIELD(Labels, "labels"), UNICORV_FIELD(Presence, "presence"))
UNICORV_RECORD(PredicateArgument,
    UNICORV_FIELD(ServiceAffinity, "serviceAffinity"),
    UNICORV_FIELD(LabelsPresence, "labelsPresence"))
UNICORV_RECORD(PredicatePolicy, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Argument, "argument"))
UNICORV_RECORD(ServiceAntiAffinity, UNICORV_FIELD(Label, "label"))
UNICORV_RECORD(LabelPreference, UNICORV_FIELD(Label, "label"), UNICORV_FIELD(Presence, "presence"))
UNICORV_RECORD(PriorityArgument,
    UNICORV_FIELD(ServiceAntiAffinity, "serviceAntiAffinity"),
    UNICORV_FIELD(LabelPreference, "labelPreference"))
UNICORV_RECORD(PriorityPolicy,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Weight, "weight"),
    UNICORV_FIELD(Argument, "argument"))
// "BindVerb" has no JSON name of its own: the field name is its key.
UNICORV_RECORD(ExtenderConfig,
    UNICORV_FIELD(URLPrefix, "urlPrefix"),
    UNICORV_FIELD(FilterVerb, "filterVerb,omitempty"),
    UNICORV_FIELD(PrioritizeVerb, "prioritizeVerb,omitempty"),
    UNICORV_FIELD(Weight, "weight,omitempty"),
    UNICORV_FIELD(BindVerb, "BindVerb"),
    UNICORV_FIELD(EnableHttps, "enableHttps,omitempty"),
    UNICORV_FIELD(TLSConfig, "tlsConfig,omitempty"),
    UNICORV_FIELD(HTTPTimeout, "httpTimeout,omitempty"),
    UNICORV_FIELD(NodeCacheCapable, "nodeCacheCapable,omitempty"))
UNICORV_RECORD(Policy,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Predicates, "predicates"),
    UNICORV_FIELD(Priorities, "priorities"),
    UNICORV_FIELD(ExtenderConfigs, "extenders"),
    UNICORV_FIELD(HardPodAffinitySymmetricWeight, "hardPodAffinitySymmetricWeight"))

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Policy>(SchemeGroupVersion());
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

}  // namespace unicorv::plugin::pkg::scheduler::api::v1
