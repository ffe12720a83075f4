// The pods evaluator: one "pods" per pod that is not finished, and its
// compute requests and limits.
#pragma once

#include "pkg/quota/evaluator.h"

namespace unicorv::pkg::quota::evaluator::core {

// A pod's quota usage. Empty for a pod in phase Failed or Succeeded;
// otherwise "pods" = 1 and, for cpu and memory, the containers' requests
// ("requests.X" and the bare "X") and limits ("limits.X") summed, each
// raised to the largest init container's value; a name appears only when
// some container sets it.
ResourceList PodUsage(const api::Pod& pod);

class PodEvaluator final : public Evaluator {
 public:
  schema::GroupKind GroupKind() const override { return {"", "Pod"}; }
  // Pods' resources cannot change after creation.
  bool Handles(server::admission::Operation op) const override { return op == server::admission::Operation::kCreate; }
  std::vector<std::string> MatchingResources(const std::vector<std::string>& names) const override;
  // "Terminating", "NotTerminating", "BestEffort", "NotBestEffort".
  bool MatchesScope(const std::string& scope, const Object& obj) const override;
  // Under a cpu or memory quota every container states that resource:
  // "must specify <names>".
  base::Status Constraints(const std::vector<std::string>& required, const Object& obj) const override;
  base::Result<ResourceList> Usage(const Object& obj) const override;
};

// Pods with no cpu or memory request or limit in any container.
bool IsBestEffort(const api::Pod& pod);

}  // namespace unicorv::pkg::quota::evaluator::core
