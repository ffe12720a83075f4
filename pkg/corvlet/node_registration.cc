// The node's registration: the record the agent first creates for its
// machine, adopting a node of the same name that describes the same machine
// (same external ID) and replacing one that does not, retried with a
// back-off until it succeeds.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/api/errors/errors.h"
#include "pkg/corvlet/cloud_node.h"
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/node_registration.h"
#include "pkg/util/node/node.h"

namespace unicorv::pkg::corvlet {
namespace {

namespace errors = ::unicorv::machinery::api::errors;
using base::strings::Quote;

// Adapter from the API client to the narrow interface the node patch helpers take, so that they
// need not know the clientset. It only borrows the clientset, which must outlive it.
class ClientNodes final : public pkg::util::node::NodesClient {
 public:
  explicit ClientNodes(client::corvane::Clientset& cs) : cs_(cs) {}
  base::Result<api::Node> Patch(const std::string& name, std::string_view patch_type, const std::string& data,
                                const std::vector<std::string>& subresources) override {
    // The client answers with a node and an error side by side; the error is checked first, so a
    // caller gets either a status or the stored node, never both.
    auto [node, err] = cs_.CoreV1()->Nodes().Patch(name, patch_type, data, subresources);
    if (err) return err.ToStatus();
    return node;
  }
  base::Result<api::Node> PatchStatus(const std::string& name, const std::string& data) override {
    // Goes to the "status" subresource, as a strategic merge patch: what the patch does not
    // mention stays as stored.
    return Patch(name, pkg::util::node::kStrategicMergePatchType, data, {"status"});
  }

 private:
  client::corvane::Clientset& cs_;
};

}  // namespace

bool ProviderRequiresNetworkingConfiguration(cloudprovider::Interface* cloud) {
  // The null check comes first, and the routes are asked for only once the name matches. The match
  // is case-sensitive: "gce" with routes gives true, "GCE" with routes gives false.
  return cloud && cloud->ProviderName() == "gce" && cloud->GetRoutes() != nullptr;
}

std::optional<std::string> ProviderIDFromMachineInfo(const statscollector::MachineInfo& m) {
  // Compared before the name is lowered, so the two constants must match the collector's own
  // spelling.
  if (m.CloudProvider == statscollector::kUnknownCloud || m.CloudProvider == statscollector::kBaremetalCloud)
    return std::nullopt;
  return base::strings::ToLower(m.CloudProvider) + ":////" + m.InstanceID;
}

std::unique_ptr<pkg::util::node::NodesClient> NodeStatusPatches(client::corvane::Clientset& cs) {
  return std::make_unique<ClientNodes>(cs);
}

// An absent annotation counts as an empty one on both sides. Fresh "true" against a stored node
// without it compares "true" with "", so it is set and the result is true; a stored "" against an
// absent fresh one is equal, so the empty entry stays and nothing is written. Other annotations
// are not touched.
bool ReconcileAttachDetachAnnotation(const v1::Node& fresh, v1::Node& stored) {
  auto& have = stored.ObjectMeta.Annotations;
  auto want = fresh.ObjectMeta.Annotations.find(kControllerManagedAttachAnnotation);
  // Looked up with contains first, because operator[] alone would insert an empty entry into a
  // node that may turn out to need no change.
  std::string old = have.contains(kControllerManagedAttachAnnotation) ? have[kControllerManagedAttachAnnotation] : "";
  std::string now = want == fresh.ObjectMeta.Annotations.end() ? "" : want->second;
  if (old == now) return false;
  if (want != fresh.ObjectMeta.Annotations.end()) {
    base::LogInfo("Controller attach-detach setting changed to true; updating existing Node");
    have[kControllerManagedAttachAnnotation] = now;
  } else {
    base::LogInfo("Controller attach-detach setting changed to false; updating existing Node");
    have.erase(kControllerManagedAttachAnnotation);
  }
  return true;
}

// Only TryRegister uses the client, so a record can be built with a null one. The filler is called
// from InitialNode, not from here.
NodeRegistration::NodeRegistration(const CorvletConfiguration& config, const NodeOptions& node,
                                   MachineRecords& machine, client::corvane::Clientset* client,
                                   StatusFiller fill_status)
    : config_(config), node_(node), machine_(machine), client_(client), fill_status_(std::move(fill_status)) {}

// Builds the record in layers, and the order decides who wins: default labels, then the configured
// ones over them, then the cloud's instance type and zone over both. An error from the cloud's
// instance or zone calls gives up the whole record; Register then starts over after its pause.
// `events` is only passed on to the status filler.
base::Result<v1::Node> NodeRegistration::InitialNode(cloudprovider::Interface* cloud, bool events) {
  v1::Node n;
  n.ObjectMeta.Name = node_.NodeName;
  auto& labels = n.ObjectMeta.Labels;
  labels["beta.corvane.internal/os"] = "linux";
  labels["beta.corvane.internal/arch"] = NodeArch();
  labels[api::kLabelHostname] = node_.HostName();
  n.Spec.Unschedulable = !config_.RegisterSchedulable;
  for (const auto& t : config_.RegisterWithTaints) {
    n.Spec.Taints.push_back({.Key = t.Key, .Value = t.Value, .Effect = t.Effect, .TimeAdded = t.TimeAdded});
  }
  // Added after the configured taints, never instead of them. NoSchedule keeps pods that do not
  // tolerate the taint off the node while it is there.
  if (config_.CloudProvider == kExternalCloudProvider) {
    n.Spec.Taints.push_back({.Key = kUninitializedTaintKey, .Value = "true", .Effect = "NoSchedule"});
  }
  // The node starts with its network marked unavailable, since no route to its pods exists yet
  // when the record is made.
  if (ProviderRequiresNetworkingConfiguration(cloud)) {
    n.Status.Conditions.push_back({.Type = "NetworkUnavailable",
                                   .Status = "True",
                                   .LastTransitionTime = metav1::Now(),
                                   .Reason = "NoRouteCreated",
                                   .Message = "Node created without a route"});
  }
  if (config_.EnableControllerAttachDetach) {
    base::LogInfo("Setting node annotation to enable volume controller attach/detach");
    n.ObjectMeta.Annotations[kControllerManagedAttachAnnotation] = "true";
  } else {
    base::LogInfo("Controller attach/detach is disabled for this node; Corvlet will attach and detach volumes");
  }
  if (config_.KeepTerminatedPodVolumes) {
    base::LogInfo("Setting node annotation to keep pod volumes of terminated pods attached to the node");
    n.ObjectMeta.Annotations[kKeepTerminatedPodVolumesAnnotation] = "true";
  }
  for (const auto& [k, v] : config_.NodeLabels) {
    if (auto it = labels.find(k); it != labels.end())
      base::LogWarning("the node label {}={} will overwrite default setting {}", k, v, it->second);
    labels[k] = v;
  }
  // A configured provider ID comes first; with a cloud, the cloud is asked for one only when this
  // is empty.
  n.Spec.ProviderID = node_.ProviderID;
  if (cloud) {
    cloudprovider::Instances* instances = cloud->GetInstances();
    if (!instances) return base::FailedPrecondition("failed to get instances from cloud provider");
    auto id = instances->ExternalID(node_.NodeName);
    if (!id.ok()) {
      // Rebuilt with the same code and a longer message, so a caller can still tell the kinds of
      // failure apart.
      return base::Status(id.status().code(),
                          fmt::format("failed to get external ID from cloud provider: {}", id.status().message()));
    }
    // The identity TryRegister compares to tell this machine from another one that had the same
    // node name.
    n.Spec.ExternalID = *id;
    if (n.Spec.ProviderID.empty()) {
      UNICORV_ASSIGN_OR_RETURN(n.Spec.ProviderID, cloudprovider::GetInstanceProviderID(*cloud, node_.NodeName));
    }
    UNICORV_ASSIGN_OR_RETURN(std::string type, instances->InstanceType(node_.NodeName));
    if (!type.empty()) {
      base::LogInfo("Adding node label from cloud provider: {}={}", kLabelInstanceType, type);
      labels[kLabelInstanceType] = type;
    }
    if (cloudprovider::Zones* zones = cloud->GetZones()) {
      auto zone = zones->GetZone();
      if (!zone.ok()) return zone.status().WithContext("failed to get zone from cloud provider");
      for (auto [key, value] : {std::pair{api::kLabelZoneFailureDomain, zone->FailureDomain},
                                std::pair{api::kLabelZoneRegion, zone->Region}}) {
        // A cloud may know only one of the two; an empty value gets no label rather than an empty
        // one.
        if (value.empty()) continue;
        base::LogInfo("Adding node label from cloud provider: {}={}", key, value);
        labels[key] = value;
      }
    }
  } else {
    // Without a cloud the host name is the identity, so a machine that comes back under the same
    // node and host name adopts the node already stored.
    n.Spec.ExternalID = node_.HostName();
    if (config_.CloudProvider == kAutoDetectCloudProvider) {
      // Best effort: when the machine record cannot be read, or names no known cloud, the provider
      // ID stays as set above.
      if (auto info = machine_.GetCachedMachineInfo(); info.ok()) {
        if (auto id = ProviderIDFromMachineInfo(*info)) n.Spec.ProviderID = *id;
      }
    }
  }
  // Runs after the spec is complete because the filler reads it: the schedulable event depends on
  // Unschedulable, set above.
  fill_status_(n, metav1::Now(), events);
  // Unlike the cloud calls above, a failure here costs only a warning, and the record is still
  // used.
  if (cloud) {
    if (base::Status st = ApplyCloudFacts(*cloud, node_.NodeName, n); !st.ok())
      base::LogWarning("Failed to set some node status fields: {}", st.message());
  }
  return n;
}

// One attempt; true means the API server has a node for this machine. It creates first and reads
// only when the name is taken, so the usual first start costs one call. An adopted node keeps its
// stored labels, taints and spec: only the attach-detach annotation is brought in line.
bool NodeRegistration::TryRegister(const v1::Node& node) {
  auto nodes = client_->CoreV1()->Nodes();
  const std::string& name = node_.NodeName;
  auto [made, err] = nodes.Create(node);
  if (!err) return true;
  if (!errors::IsAlreadyExists(err)) {
    base::LogError("Unable to register node {} with API server: {}", Quote(name), err.Text());
    return false;
  }
  auto [existing, gerr] = nodes.Get(name, {});
  if (gerr) {
    base::LogError("Unable to register node {} with API server: error getting existing node: {}", Quote(name),
                   gerr.Text());
    return false;
  }
  if (existing.Spec.ExternalID == node.Spec.ExternalID) {
    base::LogInfo("Node {} was previously registered", name);
    // Copied before the reconciliation changes `existing` in place; the patch is made from the
    // two.
    const v1::Node original = existing;
    if (ReconcileAttachDetachAnnotation(node, existing)) {
      ClientNodes patches(*client_);
      if (auto r = pkg::util::node::PatchNodeStatus(patches, name, original, &existing); !r.ok()) {
        base::LogError("Unable to reconcile node {} with API server: error updating node: {}", Quote(name),
                       r.status().message());
        return false;
      }
    }
    return true;
  }
  base::LogError("Previously node {} had externalID {}; now it is {}; will delete and recreate.", Quote(name),
                 Quote(existing.Spec.ExternalID), Quote(node.Spec.ExternalID));
  // Deleting never counts as success, whether it worked or not. After a delete the next attempt's
  // create finds the name free; after a failed one it meets the old node again and comes back
  // here.
  if (auto derr = nodes.Delete(node.ObjectMeta.Name, nullptr)) {
    base::LogError("Unable to register node {} with API server: error deleting old node: {}", Quote(name),
                   derr.Text());
  } else {
    base::LogInfo("Deleted old node object {}", Quote(name));
  }
  return false;
}

// The pause comes before each attempt, the first included: 100, 200, 400 and so on up to 6400 ms,
// then 7000 ms, as 12800 is cut to the maximum. Each call starts again at 100 ms. The loop ends
// only by success or by a stop during the pause.
bool NodeRegistration::Register(std::stop_token stop, cloudprovider::Interface* cloud) {
  if (completed_) return true;
  auto step = kRegistrationFirstStep;
  while (base::SleepFor(stop, step)) {
    step = std::min(step * 2, kRegistrationMaxStep);
    // Built anew for each attempt, so a cloud that failed or changed its answer is asked again.
    auto node = InitialNode(cloud);
    if (!node.ok()) {
      base::LogError("Unable to construct v1.Node object for corvlet: {}", node.status().message());
      continue;
    }
    base::LogInfo("Attempting to register node {}", node->ObjectMeta.Name);
    if (!TryRegister(*node)) continue;
    base::LogInfo("Successfully registered node {}", node->ObjectMeta.Name);
    // Later calls return at once from here on, until Forget clears it.
    completed_ = true;
    return true;
  }
  return false;
}

}  // namespace unicorv::pkg::corvlet
