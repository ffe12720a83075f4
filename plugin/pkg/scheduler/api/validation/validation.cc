/*
 * Walks the priorities, then the extenders, collecting an error for each broken rule rather than
 * stopping at the first.
 */
#include "plugin/pkg/scheduler/api/validation/validation.h"

#include <fmt/format.h>

namespace unicorv::plugin::pkg::scheduler::api::validation {

namespace errors = machinery::util::errors;

errors::Error ValidatePolicy(const Policy& policy) {
  std::vector<errors::Error> errs;
  for (const auto& p : policy.Priorities) {
    // The bound itself is refused: 922337203685477579 passes, 922337203685477580 does not.
    if (p.Weight <= 0 || p.Weight >= kMaxWeight) {
      errs.emplace_back(base::InvalidArgument(
          fmt::format("Priority {} should have a positive weight applied to it or it has overflown", p.Name)));
    }
  }
  int binders = 0;
  for (const auto& e : policy.ExtenderConfigs) {
    if (e.Weight <= 0) {
      errs.emplace_back(base::InvalidArgument(
          fmt::format("Priority for extender {} should have a positive weight applied to it", e.URLPrefix)));
    }
    // Counted even if the weight was just refused, so one extender can add to both errors.
    if (!e.BindVerb.empty()) ++binders;
  }
  if (binders > 1) {
    errs.emplace_back(base::InvalidArgument(fmt::format("Only one extender can implement bind, found {}", binders)));
  }
  return errors::NewAggregate(errs);
}

}  // namespace unicorv::plugin::pkg::scheduler::api::validation
