#include "plugin/pkg/scheduler/api/v1/types.h"

namespace unicorv::plugin::pkg::scheduler::api::v1 {

// "BindVerb" has no JSON name of its own: the field name is its key.
#define KEY(member, json_name) UNICORV_FIELD(member, json_name)
UNICORV_POLICY_TABLES(KEY)
#undef KEY

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Policy>(SchemeGroupVersion());
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

}  // namespace unicorv::plugin::pkg::scheduler::api::v1
