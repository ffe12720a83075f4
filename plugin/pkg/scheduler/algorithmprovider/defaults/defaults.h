// The catalogue of named predicates and priorities that exists without any
// policy, and the two providers "DefaultProvider" and
// "ClusterAutoscalerProvider" (the latter packs pods onto busy nodes:
// "MostRequestedPriority" in place of "LeastRequestedPriority").
//
//   defaults::Register();   // once per process, before any scheduler is built
#pragma once

#include <set>
#include <string>

namespace unicorv::plugin::pkg::scheduler::algorithmprovider::defaults {

// Registers everything into the process-wide plugin registry, once.
void Register();

// The volume limit of the volume-count predicates: "CORV_MAX_PD_VOLS" when
// it holds a positive decimal number (one past INT_MAX counts as INT_MAX),
// else `default_value`.
int GetMaxVols(int default_value);

// A copy of `set` with `replace` swapped for `with` when present.
std::set<std::string> CopyAndReplace(const std::set<std::string>& set, const std::string& replace,
                                     const std::string& with);

}  // namespace unicorv::plugin::pkg::scheduler::algorithmprovider::defaults
