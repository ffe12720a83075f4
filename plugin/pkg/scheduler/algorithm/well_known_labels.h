// Node taint keys the node controller, daemon sets, default tolerations and
// the node agent agree on.
#pragma once

namespace unicorv::plugin::pkg::scheduler::algorithm {

// NoExecute: the node's Ready condition is False.
inline constexpr char kTaintNodeNotReady[] = "node.alpha.corvane.internal/notReady";
// NoExecute: the node's Ready condition is Unknown.
inline constexpr char kTaintNodeUnreachable[] = "node.alpha.corvane.internal/unreachable";
// NoSchedule, value "true": a node an external cloud provider has not set up yet.
inline constexpr char kTaintExternalCloudProvider[] = "node.cloudprovider.corvane.internal/uninitialized";

}  // namespace unicorv::plugin::pkg::scheduler::algorithm
