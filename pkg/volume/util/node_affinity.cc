/*
 * Decides whether a volume may be used on a node by decoding the affinity stored in the volume's
 * annotations and testing its required terms against the node's labels. The terms are taken in
 * order and the first one that cannot be parsed or does not match ends the check with an error; an
 * OK status means admitted.
 */
#include "pkg/volume/util/node_affinity.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "pkg/api/helper/helpers.h"

namespace unicorv::pkg::volume::util {

namespace v1 = ::unicorv::pkg::api::v1;

namespace {

// A term's expressions as the operator wrote them, member names included:
// [{Key:zone Operator:In Values:[a b]}].
std::string ExpressionsText(const std::vector<v1::NodeSelectorRequirement>& exprs) {
  std::vector<std::string> out;
  for (const auto& e : exprs) {
    // Doubled braces are fmt's escape for a literal brace.
    out.push_back(fmt::format("{{Key:{} Operator:{} Values:[{}]}}", e.Key, e.Operator, fmt::join(e.Values, " ")));
  }
  return fmt::format("[{}]", fmt::join(out, " "));
}

}  // namespace

base::Status CheckNodeAffinity(const v1::PersistentVolume& pv, const std::map<std::string, std::string>& node_labels) {
  auto affinity = api::helper::GetStorageNodeAffinityFromAnnotation(pv.ObjectMeta.Annotations);
  if (!affinity.ok()) {
    return base::InvalidArgument(fmt::format("Error getting storage node affinity: {}", affinity.status().message()));
  }
  // No affinity, or one with preferences alone, places no restriction on the node.
  if (!*affinity || !(*affinity)->RequiredDuringSchedulingIgnoredDuringExecution) return {};
  const auto& terms = (*affinity)->RequiredDuringSchedulingIgnoredDuringExecution->NodeSelectorTerms;
  // The guard spares the work of building the text when the line would not be logged.
  if (base::VEnabled(10)) {
    std::vector<std::string> shown;
    for (const auto& t : terms) shown.push_back(fmt::format("{{MatchExpressions:{}}}", ExpressionsText(t.MatchExpressions)));
    UNICORV_V(10)("Match for RequiredDuringSchedulingIgnoredDuringExecution node selector terms [{}]",
                  fmt::join(shown, " "));
  }
  for (const auto& term : terms) {
    auto selector = api::helper::NodeSelectorRequirementsAsSelector(term.MatchExpressions);
    // A malformed term is InvalidArgument, while a well-formed one that misses is
    // FailedPrecondition, so callers can tell them apart by code.
    if (!selector.ok()) {
      return base::InvalidArgument(fmt::format("Failed to parse MatchExpressions: {}", selector.status().message()));
    }
    if (!selector->Matches(node_labels)) {
      return base::FailedPrecondition(
          fmt::format("NodeSelectorTerm {} does not match node labels", ExpressionsText(term.MatchExpressions)));
    }
  }
  return {};
}

}  // namespace unicorv::pkg::volume::util
