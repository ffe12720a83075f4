// The node's network facts the agent passes on from its Node object.
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/netutil/network_util.h"

namespace unicorv::pkg::corvlet {

// The range the controller assigned, once set: the runtime hands it to its
// network plug-in (which builds its bridge from the first range it gets).
void Corvlet::UpdateNodeNetwork(const v1::Node& node) {
  container::Runtime* runtime = Runtime();
  if (node.Spec.PodCIDR.empty() || !runtime) return;
  if (pod_cidr_.empty()) pod_cidr_ = config_.PodCIDR;  // the runtime started with it
  netutil::UpdatePodCIDR(&pod_cidr_, node.Spec.PodCIDR, pod_runtime_->AgentNetworkPlugin(),
                         [runtime](const std::string& cidr) { return runtime->UpdatePodCIDR(cidr); });
}

}  // namespace unicorv::pkg::corvlet
