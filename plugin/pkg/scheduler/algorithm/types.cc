/*
 * Supplies the out-of-line parts of the scheduling vocabulary: a metadata producer that answers
 * null, and the field names of HostPriority's record.
 */
#include "plugin/pkg/scheduler/algorithm/types.h"

#include "machinery/reflect/leaves/leaves.h"

namespace unicorv::plugin::pkg::scheduler::algorithm {

MetadataRef EmptyMetadataProducer(const PodRef&, const NodeInfoMap&) { return nullptr; }

UNICORV_RECORD(HostPriority, UNICORV_FIELD(Host, "Host"), UNICORV_FIELD(Score, "Score"))

}  // namespace unicorv::plugin::pkg::scheduler::algorithm
