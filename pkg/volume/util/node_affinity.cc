#include "pkg/volume/util/node_affinity.h"

#include <fmt/format.h>

#include "pkg/api/helper/helpers.h"

namespace unicorv::pkg::volume::util {

namespace v1 = ::unicorv::pkg::api::v1;

base::Status CheckNodeAffinity(const v1::PersistentVolume& pv, const std::map<std::string, std::string>& node_labels) {
  auto affinity = api::helper::GetStorageNodeAffinityFromAnnotation(pv.ObjectMeta.Annotations);
  if (!affinity.ok()) {
    return base::InvalidArgument(fmt::format("Error getting storage node affinity: {}", affinity.status().message()));
  }
  if (!*affinity || !(*affinity)->RequiredDuringSchedulingIgnoredDuringExecution) return {};
  const auto& terms = (*affinity)->RequiredDuringSchedulingIgnoredDuringExecution->NodeSelectorTerms;
  for (const auto& term : terms) {
    auto selector = api::helper::NodeSelectorRequirementsAsSelector(term.MatchExpressions);
    if (!selector.ok()) {
      return base::InvalidArgument(fmt::format("Failed to parse MatchExpressions: {}", selector.status().message()));
    }
    if (!selector->Matches(node_labels)) {
      return base::FailedPrecondition(fmt::format("NodeSelectorTerm {} does not match node labels", selector->String()));
    }
  }
  return {};
}

}  // namespace unicorv::pkg::volume::util
