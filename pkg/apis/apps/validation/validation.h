// Validation of stateful sets on create. Returns every field error at once;
// empty means valid.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include "machinery/util/validation/field/field.h"
#include "pkg/apis/apps/types.h"

namespace unicorv::pkg::apis::apps::validation {

// Metadata (namespaced, name a DNS subdomain), then the spec: replicas not
// negative, a present non-empty selector, the pod template, a pod
// management policy of "OrderedReady" or "Parallel", an update strategy
// type of "OnDelete" or "RollingUpdate", a rolling update only under
// "RollingUpdate" and its partition not negative.
machinery::util::validation::field::ErrorList ValidateStatefulSet(const StatefulSet& set);

}  // namespace unicorv::pkg::apis::apps::validation
