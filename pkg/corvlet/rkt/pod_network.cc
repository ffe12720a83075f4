// Pod network namespaces: made with "ip netns" before the pod starts,
// wired by the network plug-in, named in the unit file, removed from it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/uuid/uuid.h"
#include "pkg/corvlet/rkt/pod_network.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::rkt {

using base::strings::Quote;

// Gives a pod its own network namespace and takes it away again. SetupPodNetwork names the
// namespace, creates it with the ip tool, has the plug-in wire it and reads back the address;
// CleanupPodNetwork undoes this in reverse. Both depend on ShouldCreateNetns giving the same
// answer for the pod at both times. After setup the namespace name is recovered from the pod's
// unit file, by path for clean-up or by rkt UUID for status.
container::ContainerID GenerateNetworkNamespaceUUID() {
  return {"", fmt::format("{}{}", kUnitPrefix, machinery::util::uuid::NewUUID())};
}

bool PodNetwork::ShouldCreateNetns(const v1::Pod& pod) {
  return !pod.Spec.HostNetwork && core_.o.network->PluginName() != kNoopPluginName;
}

// False only for a pod without HostNetwork under the no-op plug-in, where rkt makes the network
// itself. A pod with a prepared namespace counts as host network because rkt must stay in the
// namespace it is started in.
bool PodNetwork::UsesRktHostNetwork(const v1::Pod& pod) { return pod.Spec.HostNetwork || ShouldCreateNetns(pod); }

base::Status PodNetwork::Ip(const std::vector<std::string>& args) {
  // The command's own error: what the tool printed is not part of it.
  auto out = core_.o.execer->Command("ip", args)->CombinedOutput();
  return out.err.ok() ? base::OkStatus() : out.err.status;
}

base::Result<PodNetwork::NetworkSetup> PodNetwork::SetupPodNetwork(const v1::Pod& pod, container::ContainerID* made) {
  std::string pod_text = util::format::Pod(pod);
  UNICORV_V(3)("Calling network plugin {} to set up pod for {}", core_.o.network->PluginName(), pod_text);
  if (!ShouldCreateNetns(pod)) return NetworkSetup{};
  // The name is handed to the caller before anything is created, so a failure in any later step
  // still leaves the caller able to clean up.
  const container::ContainerID ns = GenerateNetworkNamespaceUUID();
  *made = ns;
  UNICORV_V(5)("New network namespace {} generated for pod {}", Quote(ns.ID), pod_text);
  if (auto st = Ip({"netns", "add", ns.ID}); !st.ok()) {
    return base::UnknownError(fmt::format("failed to create pod network namespace: {}", st.message()));
  }
  const auto& m = pod.ObjectMeta;
  UNICORV_RETURN_IF_ERROR(core_.o.network->SetUpPod(m.Namespace, m.Name, ns, m.Annotations));
  UNICORV_ASSIGN_OR_RETURN(auto ip, core_.o.network->GetPodNetworkStatus(m.Namespace, m.Name, ns));
  if (core_.o.configure_hairpin_mode) {
    // Hairpin mode is an extra: its failure is logged and the pod keeps its network.
    if (auto st = core_.o.network->SetUpContainerPath(core_.NetnsPath(ns.ID), "eth0"); !st.ok()) {
      base::LogWarning("Hairpin setup failed for pod {}: {}", Quote(pod_text), st.message());
    }
  }
  return NetworkSetup{ns, ip.value_or("")};
}

base::Status PodNetwork::CleanupPodNetwork(const v1::Pod& pod, const container::ContainerID& netns) {
  if (!ShouldCreateNetns(pod)) return base::OkStatus();
  std::string pod_text = util::format::Pod(pod);
  UNICORV_V(3)("Calling network plugin {} to tear down pod for {}", core_.o.network->PluginName(), pod_text);
  // The plug-in goes first, while the namespace still exists. Its failure does not stop the
  // deletion and is returned at the end, unless the deletion fails too, whose error then takes its
  // place.
  base::Status teardown = core_.o.network->TearDownPod(pod.ObjectMeta.Namespace, pod.ObjectMeta.Name, netns);
  if (!teardown.ok()) base::LogError("{}", teardown.message());
  if (auto st = Ip({"netns", "del", netns.ID}); !st.ok()) {
    return base::UnknownError(
        fmt::format("rkt: Failed to remove network namespace for pod {}: {}", pod_text, st.message()));
  }
  return teardown;
}

base::Status PodNetwork::CleanupPodNetworkFromServiceFile(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(auto d, units_.GetCorvaneDirective(path));
  // This is a partial pod, holding just the fields that CleanupPodNetwork reads and the UID for
  // its log text.
  v1::Pod pod;
  pod.ObjectMeta.UID = d.id;
  pod.ObjectMeta.Name = d.name;
  pod.ObjectMeta.Namespace = d.ns;
  pod.Spec.HostNetwork = d.hostNetwork;
  return CleanupPodNetwork(pod, d.networkNamespace);
}

base::Result<container::ContainerID> PodNetwork::GetNetworkNamespace(const std::string& uid, const v1alpha::Pod& pod) {
  UNICORV_ASSIGN_OR_RETURN(auto files, units_.GetPodSystemdServiceFiles());
  for (const auto& f : files) {
    // Unit files are matched by the rkt UUID in their names; uid serves only the error text.
    if (GetRktUUIDFromServiceFileName(f) != pod.id()) continue;
    UNICORV_ASSIGN_OR_RETURN(auto d, units_.GetCorvaneDirective(core_.ServiceFilePath(f)));
    return d.networkNamespace;
  }
  return base::NotFound(
      fmt::format("Pod {} containing rktPod {} haven't find a corresponding NetworkNamespace in {} systemd units",
                  Quote(uid), Quote(pod.id()), files.size()));
}

}  // namespace unicorv::pkg::corvlet::rkt
