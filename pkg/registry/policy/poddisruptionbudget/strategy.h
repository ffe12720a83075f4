// Pod disruption budgets: generation 1 on create, a spec that cannot change,
// writes that must name the version they read, and the status path that
// keeps the spec and checks the counters it writes.
#pragma once

#include <memory>

#include "pkg/apis/policy/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::policy::poddisruptionbudget {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::policy;

std::shared_ptr<const groupkind::MainStrategy<api::PodDisruptionBudget>> Strategy();
std::shared_ptr<const groupkind::StatusStrategy<api::PodDisruptionBudget>> StatusStrategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::policy::poddisruptionbudget
