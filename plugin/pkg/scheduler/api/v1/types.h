// The scheduler policy file's form (kind "Policy", apiVersion "v1"): the
// internal records with JSON names (policy_records.h); keys match byte for
// byte.
#pragma once

#include "plugin/pkg/scheduler/api/types.h"

namespace unicorv::plugin::pkg::scheduler::api::v1 {

using api::ExtenderTLSConfig;

// This form's tag: its records are types of their own.
struct V1;
UNICORV_POLICY_RECORDS(V1);

inline machinery::runtime::GroupVersion SchemeGroupVersion() { return machinery::runtime::GroupVersion("", "v1"); }
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();

}  // namespace unicorv::plugin::pkg::scheduler::api::v1
