// Whether a daemon pod fits a node: the scheduler's taint check, then its
// general predicates (its essential ones alone for a critical pod, which
// skips the resource fit). The node agent admits pods with the same general
// predicates, so a pod placed here is one the agent takes.
//
// Thread safety: a pure function over its arguments.
#pragma once

#include "base/status.h"
#include "plugin/pkg/scheduler/algorithm/types.h"
#include "plugin/pkg/scheduler/schedulercache/node_info.h"

namespace unicorv::pkg::controller::daemon {

namespace sched = ::unicorv::plugin::pkg::scheduler;

// A pod in "corv-system" annotated critical, while the critical-pod
// feature gate is on.
bool IsCriticalPod(const ::unicorv::pkg::api::v1::Pod& pod);

// fit is true when no reason is given; the taint reason comes first. An
// error gives no fit and the reasons gathered before it.
sched::algorithm::FitResult Predicates(const ::unicorv::pkg::api::v1::Pod& pod,
                                       const sched::schedulercache::NodeInfo& node_info);

}  // namespace unicorv::pkg::controller::daemon
