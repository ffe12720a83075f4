#include "plugin/pkg/scheduler/api/types.h"

namespace unicorv::plugin::pkg::scheduler::api {

UNICORV_RECORD(ServiceAffinity, UNICORV_FIELD(Labels, "Labels"))
UNICORV_RECORD(LabelsPresence, UNICORV_FIELD(Labels, "Labels"), UNICORV_FIELD(Presence, "Presence"))
UNICORV_RECORD(PredicateArgument,
    UNICORV_FIELD(ServiceAffinity, "ServiceAffinity"),
    UNICORV_FIELD(LabelsPresence, "LabelsPresence"))
UNICORV_RECORD(PredicatePolicy, UNICORV_FIELD(Name, "Name"), UNICORV_FIELD(Argument, "Argument"))
UNICORV_RECORD(ServiceAntiAffinity, UNICORV_FIELD(Label, "Label"))
UNICORV_RECORD(LabelPreference, UNICORV_FIELD(Label, "Label"), UNICORV_FIELD(Presence, "Presence"))
UNICORV_RECORD(PriorityArgument,
    UNICORV_FIELD(ServiceAntiAffinity, "ServiceAntiAffinity"),
    UNICORV_FIELD(LabelPreference, "LabelPreference"))
UNICORV_RECORD(PriorityPolicy,
    UNICORV_FIELD(Name, "Name"),
    UNICORV_FIELD(Weight, "Weight"),
    UNICORV_FIELD(Argument, "Argument"))
UNICORV_RECORD(ExtenderTLSConfig,
    UNICORV_FIELD(Insecure, "Insecure"),
    UNICORV_FIELD(ServerName, "ServerName"),
    UNICORV_FIELD(CertFile, "CertFile"),
    UNICORV_FIELD(KeyFile, "KeyFile"),
    UNICORV_FIELD(CAFile, "CAFile"),
    UNICORV_FIELD(CertData, "CertData"),
    UNICORV_FIELD(KeyData, "KeyData"),
    UNICORV_FIELD(CAData, "CAData"))
UNICORV_RECORD(ExtenderConfig,
    UNICORV_FIELD(URLPrefix, "URLPrefix"),
    UNICORV_FIELD(FilterVerb, "FilterVerb"),
    UNICORV_FIELD(PrioritizeVerb, "PrioritizeVerb"),
    UNICORV_FIELD(Weight, "Weight"),
    UNICORV_FIELD(BindVerb, "BindVerb"),
    UNICORV_FIELD(EnableHttps, "EnableHttps"),
    UNICORV_FIELD(TLSConfig, "TLSConfig"),
    UNICORV_FIELD(HTTPTimeout, "HTTPTimeout"),
    UNICORV_FIELD(NodeCacheCapable, "NodeCacheCapable"))
UNICORV_RECORD(Policy,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Predicates, "Predicates"),
    UNICORV_FIELD(Priorities, "Priorities"),
    UNICORV_FIELD(ExtenderConfigs, "ExtenderConfigs"),
    UNICORV_FIELD(HardPodAffinitySymmetricWeight, "HardPodAffinitySymmetricWeight"))

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Policy>(SchemeGroupVersion());
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

}  // namespace unicorv::plugin::pkg::scheduler::api
