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

// Metadata update rules; only replicas, template and update strategy of the
// spec may change (a Forbidden error at spec otherwise); replicas not
// negative.
machinery::util::validation::field::ErrorList ValidateStatefulSetUpdate(StatefulSet& set, StatefulSet& old);
// Metadata update rules; non-negative observed generation (when present),
// replicas, ready, current and updated replicas.
machinery::util::validation::field::ErrorList ValidateStatefulSetStatusUpdate(StatefulSet& set, StatefulSet& old);

// Namespaced metadata, present data ("data is mandatory"), a non-negative
// revision.
machinery::util::validation::field::ErrorList ValidateControllerRevision(const ControllerRevision& rev);
// Metadata update rules, the create rules, and data that may not change.
machinery::util::validation::field::ErrorList ValidateControllerRevisionUpdate(ControllerRevision& rev,
                                                                               ControllerRevision& old);

}  // namespace unicorv::pkg::apis::apps::validation
