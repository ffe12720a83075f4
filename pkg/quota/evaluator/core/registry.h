// The default quota registry: evaluators for pods, services, replication
// controllers, resource quotas, secrets, config maps and persistent volume
// claims of the core group.
#pragma once

#include <memory>

#include "pkg/quota/evaluator.h"

namespace unicorv::pkg::quota::evaluator::core {

// The lister of a kind's objects, or null when none is offered.
using ListerForKind = std::function<ListFunc(const schema::GroupKind& gk)>;

// Without listers (null), usage of whole namespaces cannot be computed;
// admission charges objects one at a time and needs none.
std::shared_ptr<Registry> NewRegistry(const ListerForKind& listers = nullptr);

}  // namespace unicorv::pkg::quota::evaluator::core
