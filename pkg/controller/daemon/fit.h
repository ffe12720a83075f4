// The daemon controller's own fit check: whether a daemon pod fits a node,
// given the other pods already bound there. It covers what daemon placement
// asks of the scheduler's general checks (taints and tolerations, resource
// fit, host name, host ports, node selector and required node affinity) and
// answers with the scheduler's reason texts, so the placement table can sort
// them. It may later give way to the scheduler's own predicates.
//
// Thread safety: pure functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::controller::daemon {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr char kReasonTaints[] = "PodToleratesNodeTaints";
inline constexpr char kReasonNodeSelector[] = "MatchNodeSelector";
inline constexpr char kReasonHostName[] = "HostName";
inline constexpr char kReasonHostPorts[] = "PodFitsHostPorts";

// A resource the node lacks: "Insufficient <name>", with the numbers.
struct InsufficientResource {
  std::string name;
  int64_t requested = 0, used = 0, capacity = 0;
  std::string Reason() const { return "Insufficient " + name; }
  std::string Error() const;
};

struct FitResult {
  std::vector<std::string> reasons;  // predicate reasons, in check order
  std::vector<InsufficientResource> insufficient;
  bool Fits() const { return reasons.empty() && insufficient.empty(); }
};

// `others` are the pods already on the node (not this daemon set's). A
// critical pod skips the resource check.
base::Result<FitResult> DaemonPodFits(const v1::Pod& pod, const v1::Node& node,
                                      const std::vector<std::shared_ptr<const v1::Pod>>& others, bool critical);

// Whether every NoExecute taint of the node is tolerated.
bool ToleratesNoExecuteTaints(const v1::Pod& pod, const v1::Node& node);

}  // namespace unicorv::pkg::controller::daemon
