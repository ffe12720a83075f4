// The node's status, recomputed and patched every
// NodeStatusUpdateFrequency: capacity and allocatable, addresses, system and
// version information, the agent's port, images, the four conditions,
// volumes in use and the schedulable events.
#include "pkg/corvlet/node_status.h"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/stop.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/cloud_node.h"
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/netutil/network_util.h"
#include "pkg/corvlet/nodestatus/conditions.h"
#include "pkg/corvlet/nodestatus/node_ip.h"
#include "pkg/corvlet/pod_runtime.h"
#include "pkg/corvlet/volumes/agent_volumes.h"
#include "pkg/features/features.h"
#include "pkg/features/feature_gate.h"
#include "pkg/util/node/node.h"
#include "pkg/version/version.h"

namespace unicorv::pkg::corvlet {
namespace {

namespace errors = ::unicorv::machinery::api::errors;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using machinery::api::resource::Format;
using machinery::api::resource::Quantity;

}  // namespace

// The kernel's names for the two common processors are turned into the ones used for node labels;
// others, such as "riscv64", pass through unchanged. If uname fails the answer is "amd64", never
// empty.
std::string NodeArch() {
  utsname u{};
  if (uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

// The UID is the node's name, not the UID of the stored object, so events can refer to the node
// without reading it first.
v1::ObjectReference NodeReference(const std::string& node_name) {
  return v1::ObjectReference{.Kind = "Node", .Name = node_name, .UID = node_name};
}

// Keeps the status small: the 50 largest images, with at most five names each. Digests come before
// tags, so an image with three digests and four tags keeps all the digests and two tags. The list
// is taken by value because it is sorted in place.
std::vector<v1::ContainerImage> NodeImages(std::vector<container::Image> images) {
  std::sort(images.begin(), images.end(), [](const auto& a, const auto& b) { return a.Size > b.Size; });
  if (images.size() > 50) images.resize(50);
  std::vector<v1::ContainerImage> out;
  out.reserve(images.size());
  for (const auto& i : images) {
    v1::ContainerImage ci;
    ci.Names = i.RepoDigests;
    ci.Names.insert(ci.Names.end(), i.RepoTags.begin(), i.RepoTags.end());
    if (ci.Names.size() > 5) ci.Names.resize(5);
    ci.SizeBytes = i.Size;
    out.push_back(std::move(ci));
  }
  return out;
}

// The registration gets a callback into this object, so that the first record and each later
// update fill the status through the same SetNodeStatus. The callback holds `this`: the keeper
// must stay at its address while the registration can run.
NodeStatusKeeper::NodeStatusKeeper(const CorvletConfiguration& config, const CorvletDeps& deps,
                                   const NodeOptions& node, MachineRecords& machine, NodeStatusSources sources)
    : config_(config),
      deps_(deps),
      node_(node),
      machine_(machine),
      sources_(std::move(sources)),
      registration_(config, node, machine, deps.CorvClient.get(),
                    [this](v1::Node& n, metav1::Time now, bool events) { SetNodeStatus(n, now, events); }) {}

// Hands out a shared snapshot. UpdateNode puts a new node in its place and does not change the old
// one, so a caller may go on reading without the lock.
std::shared_ptr<const v1::Node> NodeStatusKeeper::Posted() const {
  base::MutexLock lock(mu_);
  return posted_;
}

// Builds the record for a look only, without sending it and without condition or schedulable
// events. When the cloud cannot supply its part, the result falls back to the name and the status,
// without the labels, taints and IDs of a full record.
std::shared_ptr<const v1::Node> NodeStatusKeeper::ToRegister() {
  if (auto initial = registration_.InitialNode(Cloud(), false); initial.ok())
    return std::make_shared<v1::Node>(std::move(*initial));
  auto n = std::make_shared<v1::Node>();
  n->ObjectMeta.Name = node_.NodeName;
  SetNodeStatus(*n, metav1::Now(), false);
  return n;
}

// Fills the status in place over what `n` already holds; steps that cannot get their facts leave
// the earlier values. It serves both a new record and one read from the API server, where the
// conditions already there are what a transition is judged against.
void NodeStatusKeeper::SetNodeStatus(v1::Node& n, metav1::Time now, bool events) {
  PodRuntime* pod_runtime = sources_.Runtime();
  SetNodeAddress(n);
  SetNodeStatusInfo(n);
  nodestatus::EventFunc event = [this](const std::string& reason) { RecordNodeStatusEvent("Normal", reason); };
  // A null function tells the condition setters not to record transitions.
  if (!events) event = nullptr;
  nodestatus::SetOutOfDiskCondition(n, machine_.IsOutOfDisk(), now,
                                    std::chrono::nanoseconds(config_.OutOfDiskTransitionFrequency.Duration.nanos),
                                    event);
  // Without a pod runtime there is nothing to report pressure, so both conditions are set as not
  // under pressure.
  nodestatus::SetMemoryPressureCondition(n, pod_runtime && pod_runtime->UnderMemoryPressure(), now, event);
  nodestatus::SetDiskPressureCondition(n, pod_runtime && pod_runtime->UnderDiskPressure(), now, event);
  nodestatus::ReadyInputs ready{.runtime_errors = sources_.RuntimeErrors(), .network_errors = sources_.NetworkErrors()};
  // The source is optional: an empty function counts as AppArmor not enabled, where calling it
  // would throw.
  ready.apparmor_enabled = sources_.AppArmorEnabled && sources_.AppArmorEnabled();
  if (deps_.ContainerManager) ready.soft_requirements_error = deps_.ContainerManager->Status().SoftRequirements;
  nodestatus::SetReadyCondition(n, ready, now, event);
  SetNodeVolumesInUse(n);
  // Skipped as a whole for a record only looked at, so the remembered schedulable state does not
  // move and the real change still gets its event.
  if (event) RecordNodeSchedulableEvent(n, event);
}

// The machine, the versions, the agent's port, the images, the system.
void NodeStatusKeeper::SetNodeStatusInfo(v1::Node& n) {
  auto& s = n.Status;
  SetNodeMachineInfo(n);
  SetNodeVersionInfo(n);
  s.DaemonEndpoints.CorvletEndpoint.Port = config_.Port;
  // Without a pod runtime the images stay as read, rather than becoming an empty list.
  if (PodRuntime* pod_runtime = sources_.Runtime()) s.Images = NodeImages(pod_runtime->ImageList());
  s.NodeInfo.OperatingSystem = "linux";
  s.NodeInfo.Architecture = NodeArch();
}

// The versions, all or none: a collector that cannot tell leaves them as
// read.
void NodeStatusKeeper::SetNodeVersionInfo(v1::Node& n) {
  // Asked before anything is written, so a failure leaves kernel, image and agent versions
  // consistent with each other.
  auto v = sources_.Stats().VersionInfo();
  if (!v.ok()) {
    base::LogError("Error getting version info: {}", v.status().message());
    return;
  }
  auto& info = n.Status.NodeInfo;
  info.KernelVersion = v->KernelVersion;
  info.OSImage = v->ContainerOsVersion;
  PodRuntime* pod_runtime = sources_.Runtime();
  if (container::Runtime* runtime = pod_runtime ? pod_runtime->Runtime() : nullptr) {
    auto rv = runtime->Version();
    info.ContainerRuntimeVersion = fmt::format("{}://{}", runtime->Type(), rv.ok() ? (*rv)->String() : "Unknown");
  }
  info.CorvletVersion = version::Get().GitVersion;
  info.CorvProxyVersion = info.CorvletVersion;
}

// Before its first reconciliation the volume manager does not know what is
// mounted: the list read stays.
void NodeStatusKeeper::SetNodeVolumesInUse(v1::Node& n) {
  volumes::AgentVolumes* volumes = sources_.Volumes();
  if (volumes && volumes->Manager().ReconcilerStatesHasBeenSynced()) {
    n.Status.VolumesInUse = volumes->Manager().GetVolumesInUse();
  }
}

// One event per change, not per beat: the last state reported is remembered, and a node that stays
// as it was is passed over.
void NodeStatusKeeper::RecordNodeSchedulableEvent(const v1::Node& n, const nodestatus::EventFunc& event) {
  if (n.Spec.Unschedulable == last_unschedulable_) return;
  event(n.Spec.Unschedulable ? "NodeNotSchedulable" : "NodeSchedulable");
  last_unschedulable_ = n.Spec.Unschedulable;
}

void NodeStatusKeeper::RecordNodeStatusEvent(const std::string& type, const std::string& event) {
  UNICORV_V(2)("Recording {} event message for node {}", event, node_.NodeName);
  // The recorder is optional; without one the change shows only in the verbose log.
  if (!deps_.Recorder) return;
  deps_.Recorder->Event(machinery::runtime::Object::From(NodeReference(node_.NodeName)), type, event,
                        fmt::format("Node {} status is now: {}", node_.NodeName, event));
}

// A node IP given by the configuration must be one of the host's
// addresses; a failure of any step leaves the addresses as they were read.
void NodeStatusKeeper::SetNodeAddress(v1::Node& n) {
  auto fail = [](const std::string& why) { base::LogWarning("Failed to set some node status fields: {}", why); };
  if (node_.NodeIPGiven) {
    base::Status valid = nodestatus::ValidateNodeIP(node_.NodeIP, machinery::util::net::SystemInterfaces());
    if (!valid.ok()) return fail("failed to validate nodeIP: " + valid.message());
    UNICORV_V(2)("Using node IP: {}", base::strings::Quote(node_.NodeIP));
  }
  // An external provider's controller owns the addresses.
  if (config_.CloudProvider == kExternalCloudProvider) return;
  if (cloudprovider::Interface* cloud = Cloud()) {
    // The configured IP is passed on only when it was given; the empty string means that none was
    // asked for, even if the agent chose one for itself.
    auto addrs = CloudNodeAddresses(*cloud, node_.NodeName, node_.NodeIPGiven ? node_.NodeIP : "", node_.HostName());
    if (!addrs.ok()) return fail(addrs.status().message());
    n.Status.Addresses = std::move(*addrs);
    return;
  }
  // Records only an IP from the configuration, not one the agent chose itself.
  if (node_.NodeIPGiven) n.ObjectMeta.Annotations[kProvidedNodeIPAnnotation] = node_.NodeIP;
  if (node_.NodeIP.empty()) {
    return fail(fmt::format("can't get ip address of node {}. error: no address chosen at start", node_.NodeName));
  }
  // Replaces the whole list, so addresses from an earlier IP or host name do not linger.
  n.Status.Addresses = {{"InternalIP", node_.NodeIP}, {"Hostname", node_.HostName()}};
}

// One try at a full update: read the node, recompute its status, write labels and provider ID if
// they changed, then patch the status. Any error ends the try and leaves the last posted node in
// place; Beat decides whether to try again.
base::Status NodeStatusKeeper::UpdateNode(cloudprovider::Interface* cloud, int attempt) {
  auto nodes = deps_.CorvClient->CoreV1()->Nodes();
  metav1::GetOptions from;
  // Version "0" lets the API server answer with a copy it has at hand, which may be old. A later
  // try asks without it, so that a write refused as a conflict is not repeated from the same old
  // copy.
  if (attempt == 0) from.ResourceVersion = "0";
  auto [n, err] = nodes.Get(node_.NodeName, from);
  // Deleted since it was registered: registered again at once.
  if (err && errors::IsNotFound(err) && config_.RegisterNode) {
    base::LogWarning("Node {} is gone from the API server; registering it again", node_.NodeName);
    // Makes Registered() false, which ends Beat's tries and leads to a new registration.
    registration_.Forget();
    return err.ToStatus();
  }
  if (err) return err.ToStatus().WithContext(fmt::format("error getting node {}", node_.NodeName));
  UpdateNodeNetwork(n);
  // The node as read, kept as the base for the patch: without this copy there would be nothing to
  // tell the changes from.
  v1::Node before = n;
  SetNodeStatus(n, metav1::Now());
  // A cloud that cannot answer leaves its labels as read; the rest of the
  // status is still sent.
  if (cloud) {
    if (base::Status st = ApplyCloudFacts(*cloud, node_.NodeName, n); !st.ok())
      base::LogWarning("Failed to set some node status fields: {}", st.message());
  }
  // Labels and provider ID lie outside the status and need an update of their own. They seldom
  // change, so most beats send only the patch.
  if (!(before.ObjectMeta.Labels == n.ObjectMeta.Labels) || before.Spec.ProviderID != n.Spec.ProviderID) {
    auto [updated, uerr] = nodes.Update(n);
    if (uerr) return uerr.ToStatus().WithContext("updating node labels");
    // The status patch starts from the node as now stored.
    before = updated;
    // Takes over the metadata and spec as stored, while the freshly computed status in `n` is kept
    // for the patch.
    n.ObjectMeta = updated.ObjectMeta;
    n.Spec = updated.Spec;
  }
  auto patches = NodeStatusPatches(*deps_.CorvClient);
  UNICORV_ASSIGN_OR_RETURN(v1::Node posted, pkg::util::node::PatchNodeStatus(*patches, node_.NodeName, before, &n));
  // Told only after the patch succeeded, and from the node the server returned: a volume counts as
  // reported in use once the API server has it, not when it was merely computed.
  if (volumes::AgentVolumes* volumes = sources_.Volumes())
    volumes->Manager().MarkVolumesAsReportedInUse(posted.Status.VolumesInUse);
  // Taken only for the exchange of the pointer, after the calls to the API server, so Posted()
  // does not wait on the network.
  base::MutexLock lock(mu_);
  posted_ = std::make_shared<const v1::Node>(std::move(posted));
  return base::OkStatus();
}

// Set up once, at first use, with a provider handed in taking precedence over one made from the
// configuration. A failure is logged once and kept as well: later calls return null, and the node
// is treated as having no cloud.
cloudprovider::Interface* NodeStatusKeeper::Cloud() {
  std::call_once(cloud_once_, [this] {
    if (deps_.Cloud) {
      cloud_ = deps_.Cloud;
    } else if (auto made = NodeCloud(config_); made.ok()) {
      cloud_ = std::move(*made);
    } else {
      base::LogError("Failed to set up the cloud provider {}: {}", config_.CloudProvider, made.status().message());
    }
  });
  return cloud_.get();
}

// The caller owns the returned timer, whose work uses this object, so the keeper must outlive it.
std::unique_ptr<machinery::util::wait::Periodic> NodeStatusKeeper::Start(std::stop_token stop) {
  auto period = std::chrono::milliseconds(config_.NodeStatusUpdateFrequency.Duration.nanos / 1000000);
  // The division drops parts of a millisecond: 500,000 ns gives 0, which like an unset or negative
  // frequency becomes ten seconds, as a zero period would leave no pause between beats.
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::seconds(10);
  return std::make_unique<machinery::util::wait::Periodic>(
      [this, stop] {
        // Registration and the writes wait on the API server.
        base::WorkerPool::Blocking away;
        // Beat gives false only when the node was lost during it; it is then run again at once
        // instead of after a full period.
        while (!stop.stop_requested() && !Beat(stop)) {
        }
      },
      machinery::util::wait::Periodic::Options{.period = period}, base::clock::RealClock::Get(), stop);
}

// One round: register if that is this agent's task and not yet done, then update the status. True
// ends the round, also after failed tries, which are left for the next period; false asks for
// another round now.
bool NodeStatusKeeper::Beat(std::stop_token stop) {
  cloudprovider::Interface* cloud = Cloud();
  const bool registers = config_.RegisterNode;
  // Without registration the node is someone else's to make: its status is
  // still kept once it exists.
  auto may_update = [&] { return !registers || registration_.Registered(); };
  // Register gives up only when stopped, so there is nothing left to do and true ends the caller's
  // loop.
  if (registers && !registration_.Register(stop, cloud)) return true;
  // Up to five tries per beat: a write conflicts with the node
  // controllers' own writes now and then.
  base::Status st;
  // The condition is checked before each try, because a try that finds the node gone clears the
  // registration and the remaining ones would be pointless.
  for (int i = 0; i < 5 && !stop.stop_requested() && may_update(); ++i) {
    st = UpdateNode(cloud, i);
    if (st.ok()) break;
    if (!stop.stop_requested()) base::LogError("Error updating node status, will retry: {}", st.message());
  }
  // Checked before the report below, so a node that vanished is registered again and not logged as
  // out of retries.
  if (!may_update()) return false;
  if (!st.ok() && !stop.stop_requested()) base::LogError("Unable to update node status: update node status exceeds retry count");
  return true;
}

// The range the controller assigned, once set: the runtime hands it to its
// network plug-in (which builds its bridge from the first range it gets).
void NodeStatusKeeper::UpdateNodeNetwork(const v1::Node& node) {
  PodRuntime* pod_runtime = sources_.Runtime();
  container::Runtime* runtime = pod_runtime ? pod_runtime->Runtime() : nullptr;
  // Nothing to do until the controller has assigned a range, or while no runtime is there to take
  // it; a later update tries again.
  if (node.Spec.PodCIDR.empty() || !runtime) return;
  if (pod_cidr_.empty()) pod_cidr_ = pod_runtime->PodCIDR();  // what the runtime took when built
  netutil::UpdatePodCIDR(&pod_cidr_, node.Spec.PodCIDR, pod_runtime->AgentNetworkPlugin(),
                         [runtime](const std::string& cidr) { return runtime->UpdatePodCIDR(cidr); });
}

// Fills capacity first and derives allocatable from it, so each source of capacity must come
// before the last loop. When the machine cannot be read, CPU and memory are posted as zero and the
// machine's IDs stay as read.
void NodeStatusKeeper::SetNodeMachineInfo(v1::Node& n) {
  using machinery::api::resource::Format;
  using machinery::api::resource::Quantity;
  auto& s = n.Status;
  if (PodRuntime* pod_runtime = sources_.Runtime()) {
    for (auto& [name, q] : pod_runtime->GPUCapacity()) s.Capacity[name] = q;
  }
  auto info = machine_.GetCachedMachineInfo();
  if (!info.ok()) {
    s.Capacity["cpu"] = Quantity::FromMilli(0, Format::kDecimalSI);
    s.Capacity["memory"] = Quantity::FromInt(0, Format::kBinarySI);
    // The number of cores is unknown here, so the limit per core cannot be applied and the plain
    // maximum stands.
    s.Capacity["pods"] = Quantity::FromInt(config_.MaxPods, Format::kDecimalSI);
    base::LogError("Error getting machine info: {}", info.status().message());
  } else {
    s.NodeInfo.MachineID = info->MachineID;
    s.NodeInfo.SystemUUID = info->SystemUUID;
    s.Capacity["cpu"] = Quantity::FromMilli(int64_t{info->NumCores} * 1000, Format::kDecimalSI);
    s.Capacity["memory"] = Quantity::FromInt(static_cast<int64_t>(info->MemoryCapacity), Format::kBinarySI);
    int64_t pods = config_.MaxPods;
    if (config_.PodsPerCore > 0) {
      // The smaller of the two limits: 4 cores at 10 pods each give 40 under a maximum of 110,
      // while 16 cores would give 160 and are held to 110. Done in floating point, so a large
      // product cannot overflow an integer.
      pods = static_cast<int64_t>(std::min(static_cast<double>(info->NumCores) * config_.PodsPerCore,
                                           static_cast<double>(config_.MaxPods)));
    }
    s.Capacity["pods"] = Quantity::FromInt(pods, Format::kDecimalSI);
    // Must come before the assignment below, which overwrites the old ID. A record without a boot
    // ID is new, not rebooted, and gets no event.
    if (!s.NodeInfo.BootID.empty() && s.NodeInfo.BootID != info->BootID && deps_.Recorder) {
      deps_.Recorder->Event(machinery::runtime::Object::From(NodeReference(node_.NodeName)), "Warning", "Rebooted",
                            fmt::format("Node {} has been rebooted, boot id: {}", node_.NodeName, info->BootID));
    }
    s.NodeInfo.BootID = info->BootID;
    // The storage entries from the container manager's view when it runs,
    // and only beside a machine that is known.
    if (features::ProcessFeatureGate().Enabled(features::kLocalStorageCapacityIsolation) && deps_.ContainerManager) {
      api::ResourceList machine = deps_.ContainerManager->GetCapacity();
      // The scratch entry is always set, as zero when the manager does not list it; the overlay
      // entry below appears only when it is listed.
      s.Capacity[cm::kScratchResource] = machine.contains(cm::kScratchResource)
                                             ? machine[cm::kScratchResource]
                                             : Quantity::FromInt(0, Format::kBinarySI);
      if (machine.contains(cm::kOverlayResource)) s.Capacity[cm::kOverlayResource] = machine[cm::kOverlayResource];
    }
  }
  // Allocatable: the capacity less what the node keeps back, never below
  // zero.
  api::ResourceList reserved;
  if (deps_.ContainerManager) reserved = deps_.ContainerManager->GetNodeAllocatableReservation();
  for (auto it = s.Allocatable.begin(); it != s.Allocatable.end();) {
    // Only opaque resources are dropped once their capacity is gone; other entries without a
    // capacity stay as read.
    bool opaque = it->first.rfind("pod.alpha.corvane.internal/opaque-int-resource-", 0) == 0;
    // erase returns the next element, so the loop goes on without touching the removed one.
    it = opaque && !s.Capacity.contains(it->first) ? s.Allocatable.erase(it) : std::next(it);
  }
  for (const auto& [name, cap] : s.Capacity) {
    // A copy, so the subtraction leaves the capacity itself alone. A capacity of 4 CPUs with 500m
    // reserved gives 3500m.
    Quantity v = cap;
    if (auto r = reserved.find(name); r != reserved.end()) v.Sub(r->second);
    // A reservation above the capacity gives zero in the capacity's own format: 100Mi less 200Mi
    // is posted as 0. This also covers the zero CPU and memory of a machine that could not be
    // read.
    if (v.Sign() < 0) v = Quantity(0, 0, cap.format());
    s.Allocatable[name] = v;
  }
}

}  // namespace unicorv::pkg::corvlet
