/*
 * Creates the predefined failure reasons during static initialisation and supplies the longer
 * texts and the missing-node status. Each reason is one immutable heap object, so returning it
 * copies a pointer and keeps its identity. Static initialisers in other source files cannot rely
 * on these pointers being set yet.
 */
#include "plugin/pkg/scheduler/algorithm/predicates/error.h"

#include <fmt/format.h>

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

namespace {
FailureErrorRef New(std::string name) { return std::make_shared<const PredicateFailureError>(std::move(name)); }
}  // namespace

// A namespace-scope const has internal linkage by default; the extern declarations in the included
// header are what make these visible to other files.
const FailureErrorRef ReasonNoDiskConflict = New("NoDiskConflict");
const FailureErrorRef ReasonNoVolumeZoneConflict = New("NoVolumeZoneConflict");
const FailureErrorRef ReasonMatchNodeSelector = New("MatchNodeSelector");
const FailureErrorRef ReasonMatchInterPodAffinity = New("MatchInterPodAffinity");
const FailureErrorRef ReasonPodToleratesNodeTaints = New("PodToleratesNodeTaints");
const FailureErrorRef ReasonHostName = New("HostName");
const FailureErrorRef ReasonPodFitsHostPorts = New("PodFitsHostPorts");
const FailureErrorRef ReasonCheckNodeLabelPresence = New("CheckNodeLabelPresence");
const FailureErrorRef ReasonCheckServiceAffinity = New("CheckServiceAffinity");
const FailureErrorRef ReasonMaxVolumeCount = New("MaxVolumeCount");
const FailureErrorRef ReasonNodeUnderMemoryPressure = New("NodeUnderMemoryPressure");
const FailureErrorRef ReasonNodeUnderDiskPressure = New("NodeUnderDiskPressure");
const FailureErrorRef ReasonNoVolumeNodeConflict = New("NoVolumeNodeConflict");

// For cpu with 300 requested, 800 used and 1000 capacity this ends in "cpu, requested: 300, used:
// 800, capacity: 1000".
std::string InsufficientResourceError::Error() const {
  return fmt::format("Node didn't have enough resource: {}, requested: {}, used: {}, capacity: {}", ResourceName,
                     requested_, used_, capacity_);
}

base::Status NodeNotFoundError() { return base::NotFound("node not found"); }

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
