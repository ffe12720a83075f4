// The inter-pod affinity predicate: the pod must run near pods its required
// affinity terms select, away from pods its required anti-affinity terms
// select, and away from placed pods whose required anti-affinity selects it.
#pragma once

#include <memory>
#include <vector>

#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

// `pod_lister` is the scheduler cache in the scheduler, so assumed pods count.
FitPredicate NewPodAffinityPredicate(std::shared_ptr<const NodeLookup> info,
                                     std::shared_ptr<const PodLister> pod_lister);

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
