/*
 * Expands the shared member list with a KEY that drops the JSON name, giving the internal records
 * their tables, and registers the internal Policy through a builder.
 */
#include "plugin/pkg/scheduler/api/types.h"

namespace unicorv::plugin::pkg::scheduler::api {

// This form has no JSON names: each member is keyed by its own name.
#define KEY(member, json_name) UNICORV_FIELD(member, #member)
// ExtenderTLSConfig is one type in both forms, so the list leaves it out and its single table
// follows here.
UNICORV_POLICY_TABLES(KEY)
#undef KEY
UNICORV_RECORD(ExtenderTLSConfig,
    UNICORV_FIELD(Insecure, "Insecure"),
    UNICORV_FIELD(ServerName, "ServerName"),
    UNICORV_FIELD(CertFile, "CertFile"),
    UNICORV_FIELD(KeyFile, "KeyFile"),
    UNICORV_FIELD(CAFile, "CAFile"),
    UNICORV_FIELD(CertData, "CertData"),
    UNICORV_FIELD(KeyData, "KeyData"),
    UNICORV_FIELD(CAData, "CAData"))

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Policy>(SchemeGroupVersion());
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  // Never freed, so it outlives static destructors.
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

}  // namespace unicorv::plugin::pkg::scheduler::api
