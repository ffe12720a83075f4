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
#include "plugin/pkg/scheduler/api/policy_records.h"

namespace unicorv::plugin::pkg::scheduler::api {

namespace metav1 = machinery::apis::meta::v1;

// A priority weight times the best score (10) must fit in a signed 64-bit
// integer: weights stay below (2^63 - 1) / 10.
inline constexpr int64_t kMaxPriority = 10;
inline constexpr int64_t kMaxWeight = INT64_MAX / kMaxPriority;

// This form's tag: its records are types of their own.
struct Internal;
UNICORV_POLICY_RECORDS(Internal);

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("", machinery::runtime::kAPIVersionInternal);
}
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();

}  // namespace unicorv::plugin::pkg::scheduler::api
